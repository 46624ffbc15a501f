#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/HelperInterface.h"
#include "protocol/UlvexHelperProtocol.h"
#include "service/HelperService.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::protocol {
namespace {

using platform::xpc::Bytes;
using platform::xpc::List;
using platform::xpc::Value;

TEST(ProtocolTable, SelectorsAreUniqueAndEndInTheirReply) {
    std::set<std::string_view> names;
    for (const auto& method : methods()) {
        EXPECT_TRUE(names.insert(method.name).second) << method.name;
        std::string_view name = method.name;
        EXPECT_TRUE(name.ends_with("WithReply:") || name.ends_with(":reply:")) << name;
        // One colon per argument plus the reply's.
        EXPECT_EQ(static_cast<std::size_t>(std::count(name.begin(), name.end(), ':')),
                  method.argumentCount + 1)
            << name;
    }
    EXPECT_EQ(methods().front().name, "pingWithReply:");
    // The 28 methods of the protocol, then this helper's addition.
    EXPECT_EQ(methods()[27].name, "uninstallSelfWithReply:");
    EXPECT_EQ(methods().back().name, "readLANIsolationStatusWithReply:");
    EXPECT_EQ(findMethod("setHardKillWithEngaged:reply:")->selector, Selector::setHardKill);
    EXPECT_EQ(findMethod("pingWithReply"), nullptr);
}

TEST(ProtocolTable, ReplyBudgets) {
    std::array<std::optional<std::int64_t>, 8> none{};
    EXPECT_EQ(replyBudgetSeconds(describe(Selector::setHardKill), none),
              UlvexHelperConstants::hardKillXPCTimeout);
    EXPECT_EQ(replyBudgetSeconds(describe(Selector::listServiceOrder), none), 60);
    std::array<std::optional<std::int64_t>, 8> df{std::nullopt, 1400, std::nullopt, 1000};
    EXPECT_DOUBLE_EQ(replyBudgetSeconds(describe(Selector::pingWithDontFragment), df), 6 + 10);
    std::array<std::optional<std::int64_t>, 8> gateway{std::nullopt, 5, 200, std::nullopt, 1000};
    EXPECT_DOUBLE_EQ(replyBudgetSeconds(describe(Selector::gatewayPingRTT), gateway), 7 + 10);
    EXPECT_DOUBLE_EQ(replyBudgetSeconds(describe(Selector::readPowerlineTopology), none),
                     1.8 + 5 + 10);
}

// Offers one message to the helper's interface: why it was refused, or an empty list.
std::variant<List, std::string> deliver(std::string_view selector, List arguments) {
    auto service = std::make_shared<HelperService>(501);
    auto prepared = helperInterface()->invocation(service, selector, std::move(arguments));
    if (!prepared) return prepared.error().message;
    return List{};  // accepted; running it needs a connection (end to end)
}

TEST(HelperInterface, OnlyBoundSelectorsWithTheirArgumentsAreOffered) {
    const auto& table = *helperInterface();
    EXPECT_TRUE(table.isBound(Selector::ping));
    struct Case {
        const char* selector;
        List arguments;
        const char* refusal;
    };
    const Case cases[] = {
        {"noSuchSelector:",
         {},
         "selector noSuchSelector: is not offered by the exported interface"},
        {"pingWithReply:", {Value(true)}, "pingWithReply: takes 0 argument(s), not 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        auto result = deliver(c.selector, c.arguments);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.refusal);
    }
    // A method whose subsystem has not bound it is not offered either.
    for (const auto& method : methods()) {
        if (table.isBound(method.selector)) continue;
        List arguments(method.argumentCount);
        auto result = deliver(method.name, arguments);
        EXPECT_EQ(std::get<std::string>(result), "selector " + std::string(method.name) +
                                                     " is not offered by the exported interface");
    }
}

TEST(HelperInterface, WireValuesConvertOnlyToTheirNativeType) {
    using namespace adapter;
    Value list = List{Value("a"), Value("b")};
    EXPECT_EQ(Native<std::vector<std::string>>::from(list), (std::vector<std::string>{"a", "b"}));
    Value mixed = List{Value("a"), Value(std::int64_t{1})};
    EXPECT_FALSE(Native<std::vector<std::string>>::from(mixed));
    Value text = "x";
    EXPECT_FALSE(Native<std::int64_t>::from(text));
    EXPECT_FALSE(Native<HelperService::Data>::from(text));
    Value nil;
    auto absent = Native<std::optional<std::int64_t>>::from(nil);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    Value one = std::int64_t{1};
    EXPECT_EQ(*Native<std::optional<std::int64_t>>::from(one), std::optional<std::int64_t>(1));
    EXPECT_EQ(*Native<double>::from(one), 1.0);
    EXPECT_FALSE(Native<std::string>::from(nil));
    EXPECT_TRUE(Native<std::optional<std::string>>::to(std::nullopt).isNil());
    EXPECT_TRUE(Native<std::optional<HelperService::Data>>::to(std::nullopt).isNil());
    EXPECT_EQ(Native<std::optional<HelperService::Data>>::to(HelperService::Data{1}),
              Value(Bytes{1}));
}

}  // namespace
}  // namespace ulvex::protocol
