#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one interface between the application and the helper: its 28 methods in the protocol's
// own order, then this helper's own additions, with the wire types of their arguments and
// replies and the names of the reply's values. Shared by the helper's adapter and by the client.
namespace ulvex::protocol {

enum class WireType {
    text,
    integer,
    boolean,
    double_,
    bytes,
    list,            // texts only
    optionalNumber,  // an integer or nil
    optionalText,    // in replies
    optionalBytes,   // in replies
};

std::string_view wireTypeName(WireType type);

enum class Selector {
    ping,
    readKnownWiFiPlistData,
    readIKEv2DiagnosticLog,
    setRawInterfaceMTU,
    setInterfaceMTU,
    pingWithDontFragment,
    gatewayPingRTT,
    setWiFiPower,
    addPreferredWiFiNetwork,
    applyIPv4,
    applyIPv6,
    setLANIsolation,
    setHardKill,
    readHardKillStatus,
    readHardKillEnforcement,
    readHardKillProof,
    readHardKillResidueWithToken,
    installTrustedCA,
    removeTrustedCA,
    installVPNIdentity,
    releaseVPNIdentity,
    setServiceOrder,
    listServiceOrder,
    setInterfaceHoldUntilNeeded,
    restoreDriverProvisionedInterface,
    selfTerminate,
    readPowerlineTopology,
    uninstallSelf,
    // An addition of this helper's: what the client could not ask before.
    readLANIsolationStatus,
};

inline constexpr std::size_t methodCount = 29;

// How long the client waits for a method's reply.
enum class ReplyBudget {
    standard,        // 60 s
    hardKill,        // hardKillXPCTimeout
    dontFragment,    // the helper's ping budget for the call's timeoutMillis, plus transport
    gatewayPing,     // the helper's gateway ping budget for the call's arguments, plus transport
    powerlineProbe,  // the probe's listen windows, plus transport
};

struct MethodDescription {
    Selector selector;
    std::string_view name;  // the wire selector, e.g. "pingWithReply:"
    std::array<WireType, 8> arguments;
    std::size_t argumentCount;
    std::array<WireType, 8> replies;
    std::size_t replyCount;
    // Each reply value's name, as the client shows it. By convention "success" (a boolean) is
    // the outcome of a request and "error" (present) a failure; "message" goes with "success".
    std::array<std::string_view, 8> replyNames;
    ReplyBudget budget;

    constexpr MethodDescription(Selector s, std::string_view n,
                                std::initializer_list<WireType> args,
                                std::initializer_list<WireType> reply,
                                std::initializer_list<std::string_view> names,
                                ReplyBudget b = ReplyBudget::standard)
        : selector(s),
          name(n),
          arguments{},
          argumentCount(args.size()),
          replies{},
          replyCount(reply.size()),
          replyNames{},
          budget(b) {
        std::size_t i = 0;
        for (auto t : args)
            arguments[i++] = t;
        i = 0;
        for (auto t : reply)
            replies[i++] = t;
        i = 0;
        for (auto n : names)
            replyNames[i++] = n;
    }
};

namespace detail {
using W = WireType;
inline constexpr std::array<MethodDescription, methodCount> table = {{
    {Selector::ping, "pingWithReply:", {}, {W::text}, {"version"}},
    {Selector::readKnownWiFiPlistData,
     "readKnownWiFiPlistDataWithReply:",
     {},
     {W::optionalBytes, W::optionalText},
     {"plist", "error"}},
    {Selector::readIKEv2DiagnosticLog,
     "readIKEv2DiagnosticLogSinceEpoch:serverAddress:reply:",
     {W::double_, W::text},
     {W::optionalText, W::optionalText},
     {"lines", "error"}},
    {Selector::setRawInterfaceMTU,
     "setRawInterfaceMTUWithBsdName:mtu:reply:",
     {W::text, W::integer},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::setInterfaceMTU,
     "setInterfaceMTUWithBsdName:mtu:reply:",
     {W::text, W::integer},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::pingWithDontFragment,
     "pingWithDontFragmentWithTarget:payloadBytes:boundInterface:timeoutMillis:reply:",
     {W::text, W::integer, W::text, W::integer},
     {W::boolean, W::optionalText},
     {"fits", "error"},
     ReplyBudget::dontFragment},
    {Selector::gatewayPingRTT,
     "gatewayPingRTTWithTarget:count:spacingMillis:boundInterface:timeoutMillis:reply:",
     {W::text, W::integer, W::integer, W::text, W::integer},
     {W::double_, W::optionalText},
     {"medianMillis", "error"},
     ReplyBudget::gatewayPing},
    {Selector::setWiFiPower,
     "setWiFiPowerWithServiceName:on:reply:",
     {W::text, W::boolean},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::addPreferredWiFiNetwork,
     "addPreferredWiFiNetworkWithServiceName:ssid:securityType:password:reply:",
     {W::text, W::text, W::text, W::text},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::applyIPv4,
     "applyIPv4WithServiceName:mode:ip:subnetMask:router:reply:",
     {W::text, W::text, W::text, W::text, W::text},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::applyIPv6,
     "applyIPv6WithServiceName:mode:router:address:prefixLength:reply:",
     {W::text, W::text, W::text, W::text, W::integer},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::setLANIsolation,
     "setLANIsolationWithEnabled:interface:gatewayV4:subnetV4:dnsV4:gatewayV6:subnetsV6:dnsV6:"
     "reply:",
     {W::boolean, W::text, W::text, W::text, W::list, W::text, W::list, W::list},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::setHardKill,
     "setHardKillWithEngaged:reply:",
     {W::boolean},
     {W::boolean, W::optionalText},
     {"success", "message"},
     ReplyBudget::hardKill},
    {Selector::readHardKillStatus,
     "readHardKillStatusWithReply:",
     {},
     {W::boolean, W::boolean, W::optionalText},
     {"rulesLoaded", "markerPresent", "error"}},
    {Selector::readHardKillEnforcement,
     "readHardKillEnforcementWithReply:",
     {},
     {W::boolean, W::boolean, W::boolean, W::integer, W::optionalText},
     {"rulesLoaded", "pfEnabled", "markerPresent", "stateCount", "error"}},
    {Selector::readHardKillProof,
     "readHardKillProofWithReply:",
     {},
     {W::boolean, W::optionalText, W::optionalText},
     {"proven", "reason", "error"}},
    {Selector::readHardKillResidueWithToken,
     "readHardKillResidueWithTokenWithReply:",
     {},
     {W::boolean, W::boolean, W::boolean, W::optionalText},
     {"rulesLoaded", "markerPresent", "referenceHeld", "error"}},
    {Selector::installTrustedCA,
     "installTrustedCAWithCertificateDER:reply:",
     {W::bytes},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::removeTrustedCA,
     "removeTrustedCAWithCertificateDER:reply:",
     {W::bytes},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::installVPNIdentity,
     "installVPNIdentityWithPkcs12:passphrase:reply:",
     {W::bytes, W::text},
     {W::integer, W::optionalText},
     {"outcome", "error"}},
    {Selector::releaseVPNIdentity,
     "releaseVPNIdentityWithPkcs12:passphrase:reply:",
     {W::bytes, W::text},
     {W::integer, W::optionalText},
     {"outcome", "error"}},
    {Selector::setServiceOrder,
     "setServiceOrderWithOrderedServiceNames:reply:",
     {W::list},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::listServiceOrder,
     "listServiceOrderWithReply:",
     {},
     {W::optionalText, W::optionalText},
     {"order", "error"}},
    {Selector::setInterfaceHoldUntilNeeded,
     "setInterfaceHoldUntilNeededWithBsdName:hold:reply:",
     {W::text, W::optionalNumber},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::restoreDriverProvisionedInterface,
     "restoreDriverProvisionedInterfaceWithBsdName:reply:",
     {W::text},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::selfTerminate, "selfTerminateWithReply:", {}, {W::boolean}, {"success"}},
    {Selector::readPowerlineTopology,
     "readPowerlineTopologyWithInterfaceName:reply:",
     {W::text},
     {W::optionalBytes, W::optionalText},
     {"reading", "error"},
     ReplyBudget::powerlineProbe},
    {Selector::uninstallSelf,
     "uninstallSelfWithReply:",
     {},
     {W::boolean, W::optionalText},
     {"success", "message"}},
    {Selector::readLANIsolationStatus,
     "readLANIsolationStatusWithReply:",
     {},
     {W::boolean, W::boolean, W::optionalText, W::optionalText, W::optionalText, W::optionalNumber,
      W::optionalText},
     {"isolated", "suspended", "interface", "subnetV4", "gatewayV4", "hardKillOwner", "error"}},
}};
}  // namespace detail

inline constexpr const std::array<MethodDescription, methodCount>& methods() {
    return detail::table;
}

inline constexpr const MethodDescription& describe(Selector selector) {
    return detail::table[static_cast<std::size_t>(selector)];
}

const MethodDescription* findMethod(std::string_view name);

// The name of the helper's service, which the client connects to.
const std::string& serviceName();
// The helper's version text, as pingWithReply: answers it.
std::string_view helperVersion();
// The security types addPreferredWiFiNetwork takes.
std::vector<std::string> wifiSecurityTypes();

// Seconds the client waits for the reply. Budgets that depend on the call's arguments take them
// (integers by position in the argument list); a missing one falls back to the standard budget.
double replyBudgetSeconds(const MethodDescription& method,
                          const std::array<std::optional<std::int64_t>, 8>& integerArguments);

inline constexpr double standardReplyBudgetSeconds = 60;
// Time allowed beyond the helper's own budget for the request and the reply to travel.
inline constexpr double transportReserveSeconds = 10;
// The powerline probe listens 1000 ms and about 600 ms more, each window ending up to one
// 100 ms read timeout late.
inline constexpr double powerlineProbeSeconds = (1000.0 + 600.0 + 2 * 100.0) / 1000.0;

}  // namespace ulvex::protocol
