#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The one interface between the application and the helper: its 28 methods in the protocol's
// own order, with the wire types of their arguments and replies. Shared by the helper's adapter
// and by the client library.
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
};

inline constexpr std::size_t methodCount = 28;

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
    std::array<WireType, 5> replies;
    std::size_t replyCount;
    std::string_view owner;  // the subsystem folder that defines the method
    ReplyBudget budget;

    constexpr MethodDescription(Selector s, std::string_view n,
                                std::initializer_list<WireType> args,
                                std::initializer_list<WireType> reply, std::string_view o,
                                ReplyBudget b = ReplyBudget::standard)
        : selector(s),
          name(n),
          arguments{},
          argumentCount(args.size()),
          replies{},
          replyCount(reply.size()),
          owner(o),
          budget(b) {
        std::size_t i = 0;
        for (auto t : args)
            arguments[i++] = t;
        i = 0;
        for (auto t : reply)
            replies[i++] = t;
    }
};

namespace detail {
using W = WireType;
inline constexpr std::array<MethodDescription, methodCount> table = {{
    {Selector::ping, "pingWithReply:", {}, {W::text}, "service"},
    {Selector::readKnownWiFiPlistData,
     "readKnownWiFiPlistDataWithReply:",
     {},
     {W::optionalBytes, W::optionalText},
     "wifi"},
    {Selector::readIKEv2DiagnosticLog,
     "readIKEv2DiagnosticLogSinceEpoch:serverAddress:reply:",
     {W::double_, W::text},
     {W::optionalText, W::optionalText},
     "diagnostics"},
    {Selector::setRawInterfaceMTU,
     "setRawInterfaceMTUWithBsdName:mtu:reply:",
     {W::text, W::integer},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::setInterfaceMTU,
     "setInterfaceMTUWithBsdName:mtu:reply:",
     {W::text, W::integer},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::pingWithDontFragment,
     "pingWithDontFragmentWithTarget:payloadBytes:boundInterface:timeoutMillis:reply:",
     {W::text, W::integer, W::text, W::integer},
     {W::boolean, W::optionalText},
     "diagnostics",
     ReplyBudget::dontFragment},
    {Selector::gatewayPingRTT,
     "gatewayPingRTTWithTarget:count:spacingMillis:boundInterface:timeoutMillis:reply:",
     {W::text, W::integer, W::integer, W::text, W::integer},
     {W::double_, W::optionalText},
     "diagnostics",
     ReplyBudget::gatewayPing},
    {Selector::setWiFiPower,
     "setWiFiPowerWithServiceName:on:reply:",
     {W::text, W::boolean},
     {W::boolean, W::optionalText},
     "wifi"},
    {Selector::addPreferredWiFiNetwork,
     "addPreferredWiFiNetworkWithServiceName:ssid:securityType:password:reply:",
     {W::text, W::text, W::text, W::text},
     {W::boolean, W::optionalText},
     "wifi"},
    {Selector::applyIPv4,
     "applyIPv4WithServiceName:mode:ip:subnetMask:router:reply:",
     {W::text, W::text, W::text, W::text, W::text},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::applyIPv6,
     "applyIPv6WithServiceName:mode:router:address:prefixLength:reply:",
     {W::text, W::text, W::text, W::text, W::integer},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::setLANIsolation,
     "setLANIsolationWithEnabled:interface:gatewayV4:subnetV4:dnsV4:gatewayV6:subnetsV6:dnsV6:"
     "reply:",
     {W::boolean, W::text, W::text, W::text, W::list, W::text, W::list, W::list},
     {W::boolean, W::optionalText},
     "pf"},
    {Selector::setHardKill,
     "setHardKillWithEngaged:reply:",
     {W::boolean},
     {W::boolean, W::optionalText},
     "pf",
     ReplyBudget::hardKill},
    {Selector::readHardKillStatus,
     "readHardKillStatusWithReply:",
     {},
     {W::boolean, W::boolean, W::optionalText},
     "pf"},
    {Selector::readHardKillEnforcement,
     "readHardKillEnforcementWithReply:",
     {},
     {W::boolean, W::boolean, W::boolean, W::integer, W::optionalText},
     "pf"},
    {Selector::readHardKillProof,
     "readHardKillProofWithReply:",
     {},
     {W::boolean, W::optionalText, W::optionalText},
     "pf"},
    {Selector::readHardKillResidueWithToken,
     "readHardKillResidueWithTokenWithReply:",
     {},
     {W::boolean, W::boolean, W::boolean, W::optionalText},
     "pf"},
    {Selector::installTrustedCA,
     "installTrustedCAWithCertificateDER:reply:",
     {W::bytes},
     {W::boolean, W::optionalText},
     "trust"},
    {Selector::removeTrustedCA,
     "removeTrustedCAWithCertificateDER:reply:",
     {W::bytes},
     {W::boolean, W::optionalText},
     "trust"},
    {Selector::installVPNIdentity,
     "installVPNIdentityWithPkcs12:passphrase:reply:",
     {W::bytes, W::text},
     {W::integer, W::optionalText},
     "trust"},
    {Selector::releaseVPNIdentity,
     "releaseVPNIdentityWithPkcs12:passphrase:reply:",
     {W::bytes, W::text},
     {W::integer, W::optionalText},
     "trust"},
    {Selector::setServiceOrder,
     "setServiceOrderWithOrderedServiceNames:reply:",
     {W::list},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::listServiceOrder,
     "listServiceOrderWithReply:",
     {},
     {W::optionalText, W::optionalText},
     "netconfig"},
    {Selector::setInterfaceHoldUntilNeeded,
     "setInterfaceHoldUntilNeededWithBsdName:hold:reply:",
     {W::text, W::optionalNumber},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::restoreDriverProvisionedInterface,
     "restoreDriverProvisionedInterfaceWithBsdName:reply:",
     {W::text},
     {W::boolean, W::optionalText},
     "netconfig"},
    {Selector::selfTerminate, "selfTerminateWithReply:", {}, {W::boolean}, "maintenance"},
    {Selector::readPowerlineTopology,
     "readPowerlineTopologyWithInterfaceName:reply:",
     {W::text},
     {W::optionalBytes, W::optionalText},
     "powerline",
     ReplyBudget::powerlineProbe},
    {Selector::uninstallSelf,
     "uninstallSelfWithReply:",
     {},
     {W::boolean, W::optionalText},
     "maintenance"},
}};
}  // namespace detail

inline constexpr const std::array<MethodDescription, methodCount>& methods() {
    return detail::table;
}

inline constexpr const MethodDescription& describe(Selector selector) {
    return detail::table[static_cast<std::size_t>(selector)];
}

const MethodDescription* findMethod(std::string_view name);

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
