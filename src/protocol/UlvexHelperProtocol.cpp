#include "protocol/UlvexHelperProtocol.h"

#include "service/UlvexHelperConstants.h"

namespace ulvex::protocol {

namespace {
// The table is indexed by its selectors.
constexpr bool tableInSelectorOrder() {
    for (std::size_t i = 0; i < methodCount; ++i)
        if (static_cast<std::size_t>(detail::table[i].selector) != i) return false;
    return true;
}
static_assert(tableInSelectorOrder());

// Every reply value has its name.
constexpr bool everyReplyValueNamed() {
    for (const auto& method : detail::table)
        for (std::size_t i = 0; i < method.replies.size(); ++i)
            if (method.replyNames[i].empty() != (i >= method.replyCount)) return false;
    return true;
}
static_assert(everyReplyValueNamed());
}  // namespace

std::string_view wireTypeName(WireType type) {
    switch (type) {
        case WireType::text:
            return "text";
        case WireType::integer:
            return "integer";
        case WireType::boolean:
            return "boolean";
        case WireType::double_:
            return "double";
        case WireType::bytes:
            return "bytes";
        case WireType::list:
            return "list";
        case WireType::optionalNumber:
            return "optional number";
        case WireType::optionalText:
            return "optional text";
        case WireType::optionalBytes:
            return "optional bytes";
    }
    return "unknown";
}

const std::string& serviceName() {
    return UlvexHelperConstants::machServiceName;
}

std::string_view helperVersion() {
    return UlvexHelperConstants::expectedHelperVersion;
}

std::vector<std::string> wifiSecurityTypes() {
    const auto& types = UlvexHelperConstants::wifiSecurityTypes;
    return {types.begin(), types.end()};
}

const MethodDescription* findMethod(std::string_view name) {
    for (const auto& method : detail::table)
        if (method.name == name) return &method;
    return nullptr;
}

double replyBudgetSeconds(const MethodDescription& method,
                          const std::array<std::optional<std::int64_t>, 8>& integers) {
    namespace C = UlvexHelperConstants;
    switch (method.budget) {
        case ReplyBudget::standard:
            return standardReplyBudgetSeconds;
        case ReplyBudget::hardKill:
            return C::hardKillXPCTimeout;
        case ReplyBudget::dontFragment:
            if (!integers[3]) break;
            return C::dfPingBudgetSeconds(*integers[3]) + transportReserveSeconds;
        case ReplyBudget::gatewayPing:
            if (!integers[1] || !integers[2] || !integers[4]) break;
            return C::gatewayPingBudgetSeconds(*integers[1], *integers[2], *integers[4]) +
                   transportReserveSeconds;
        case ReplyBudget::powerlineProbe:
            return powerlineProbeSeconds + C::pingSpawnSlackSeconds + transportReserveSeconds;
    }
    return standardReplyBudgetSeconds;
}

}  // namespace ulvex::protocol
