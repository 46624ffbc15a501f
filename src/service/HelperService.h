#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace ulvex {

// The exported object of one accepted connection. Its instance methods are the protocol's
// methods; each is defined in the folder of the subsystem that owns it, and reaches the wire
// through one binding line in src/protocol/HelperBindings.cpp. Every method calls its reply
// exactly once, on every path.
class HelperService {
  public:
    using Data = std::vector<std::uint8_t>;

    using TextReply = std::function<void(std::string)>;
    using SuccessReply = std::function<void(bool)>;
    using BoolReply = std::function<void(bool, std::optional<std::string>)>;
    using DoubleReply = std::function<void(double, std::optional<std::string>)>;
    using IntegerReply = std::function<void(std::int64_t, std::optional<std::string>)>;
    using OptionalTextReply =
        std::function<void(std::optional<std::string>, std::optional<std::string>)>;
    using OptionalDataReply = std::function<void(std::optional<Data>, std::optional<std::string>)>;
    using HardKillStatusReply = std::function<void(bool, bool, std::optional<std::string>)>;
    using HardKillEnforcementReply =
        std::function<void(bool, bool, bool, std::int64_t, std::optional<std::string>)>;
    using HardKillProofReply =
        std::function<void(bool, std::optional<std::string>, std::optional<std::string>)>;
    using HardKillResidueReply = std::function<void(bool, bool, bool, std::optional<std::string>)>;
    // isolated, suspended, interface, subnetV4, gatewayV4, Hard Kill owner uid, error.
    using LANIsolationStatusReply = std::function<void(
        bool, bool, std::optional<std::string>, std::optional<std::string>,
        std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::string>)>;

    explicit HelperService(uid_t peerUID);

    platform::log::Logger log;  // category "Service"
    std::uint32_t peerUID;      // the client's effective user id when it connected

    void ping(TextReply reply);
    void readKnownWiFiPlistData(OptionalDataReply reply);
    void readIKEv2DiagnosticLog(double sinceEpoch, std::string serverAddress,
                                OptionalTextReply reply);
    void setRawInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply);
    void setInterfaceMTU(std::string bsdName, std::int64_t mtu, BoolReply reply);
    void pingWithDontFragment(std::string target, std::int64_t payloadBytes,
                              std::string boundInterface, std::int64_t timeoutMillis,
                              BoolReply reply);
    void gatewayPingRTT(std::string target, std::int64_t count, std::int64_t spacingMillis,
                        std::string boundInterface, std::int64_t timeoutMillis, DoubleReply reply);
    void setWiFiPower(std::string serviceName, bool on, BoolReply reply);
    void addPreferredWiFiNetwork(std::string serviceName, std::string ssid,
                                 std::string securityType, std::string password, BoolReply reply);
    void applyIPv4(std::string serviceName, std::string mode, std::string ip,
                   std::string subnetMask, std::string router, BoolReply reply);
    void applyIPv6(std::string serviceName, std::string mode, std::string router,
                   std::string address, std::int64_t prefixLength, BoolReply reply);
    void setLANIsolation(bool enabled, std::string interface, std::string gatewayV4,
                         std::string subnetV4, std::vector<std::string> dnsV4,
                         std::string gatewayV6, std::vector<std::string> subnetsV6,
                         std::vector<std::string> dnsV6, BoolReply reply);
    void setHardKill(bool engaged, BoolReply reply);
    // What setHardKill must do once the pf lock is released.
    struct HardKillFollowUp {
        bool nudgeDHCP = false;  // only after a lift that was proven
    };
    void readHardKillStatus(HardKillStatusReply reply);
    void readHardKillEnforcement(HardKillEnforcementReply reply);
    void readHardKillProof(HardKillProofReply reply);
    void readHardKillResidueWithToken(HardKillResidueReply reply);
    // An addition of this helper's (defined in LANIsolationStatus.cpp): whether ULVEX's LAN
    // isolation is the live main ruleset, and the Hard Kill owner record the client cannot read.
    void readLANIsolationStatus(LANIsolationStatusReply reply);
    void installTrustedCA(Data certificateDER, BoolReply reply);
    void removeTrustedCA(Data certificateDER, BoolReply reply);
    void installVPNIdentity(Data pkcs12, std::string passphrase, IntegerReply reply);
    void releaseVPNIdentity(Data pkcs12, std::string passphrase, IntegerReply reply);
    void setServiceOrder(std::vector<std::string> orderedServiceNames, BoolReply reply);
    void listServiceOrder(OptionalTextReply reply);
    void setInterfaceHoldUntilNeeded(std::string bsdName, std::optional<std::int64_t> hold,
                                     BoolReply reply);
    void restoreDriverProvisionedInterface(std::string bsdName, BoolReply reply);
    void selfTerminate(SuccessReply reply);
    void readPowerlineTopology(std::string interfaceName, OptionalDataReply reply);
    void uninstallSelf(BoolReply reply);
};

// Carry a reply callback from the connection's queue to a worker of the global queue; the
// runtime's reply callbacks may be called from any thread. The boxed callback is called once.
struct UncheckedReplyBox {
    HelperService::BoolReply reply;
};
struct UncheckedDataReplyBox {
    HelperService::OptionalDataReply reply;
};
struct UncheckedDoubleReplyBox {
    HelperService::DoubleReply reply;
};

}  // namespace ulvex
