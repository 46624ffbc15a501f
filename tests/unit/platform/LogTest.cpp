#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ulvex::platform::log {
namespace {

using Args = std::vector<Arg>;
const Arg text(const char* value) {
    return Arg(std::string(value));
}
const Arg integer(std::int64_t value) {
    return Arg(value);
}

TEST(LogRender, FormatLanguage) {
    struct Case {
        const char* format;
        Args args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"plain text", {}, "plain text"},
        {"is %{public}s.", {text("shown")}, "is shown."},
        {"is %s.", {text("secret")}, "is <private>."},
        {"is %{private}s.", {text("secret")}, "is <private>."},
        {"%{public}@ and %@", {text("a"), text("b")}, "a and <private>"},
        {"%d %ld %lld %i", {integer(-1), integer(-2), integer(-3), integer(4)}, "-1 -2 -3 4"},
        {"%u %{public}u %lu", {integer(7), integer(8), Arg(std::uint64_t{9})}, "7 8 9"},
        {"%u", {integer(-5)}, "-5"},
        {"%d", {Arg(std::numeric_limits<std::uint64_t>::max())}, "18446744073709551615"},
        {"%{public}d", {integer(3)}, "3"},
        {"%f / %{public}f", {Arg(10.0), Arg(10.0)}, "10.000000 / 10.000000"},
        {"after %{public}fs", {Arg(0.3)}, "after 0.300000s"},
        {"%.2f %5.1f|", {Arg(1.5), Arg(2.25)}, "1.50   2.2|"},
        {"%f", {integer(2)}, "2.000000"},
        {"%{bool}d %{bool}d %{BOOL}d", {Arg(true), Arg(false), Arg(true)}, "true false YES"},
        {"%{bool}d", {integer(0)}, "false"},
        {"%x %X %o", {integer(255), integer(255), integer(8)}, "ff FF 10"},
        {"%05d|%-4d|%+d", {integer(42), integer(7), integer(5)}, "00042|7   |+5"},
        {"%c%c", {integer('o'), integer('k')}, "ok"},
        {"100%%", {}, "100%"},
        {"%d and %{public}s", {}, "<missing> and <missing>"},
        {"%d then %d", {integer(1)}, "1 then <missing>"},
        {"%d", {integer(1), integer(2), text("x")}, "1"},
        {"%k stays, %d counts", {integer(3)}, "%k stays, 3 counts"},
        {"trailing %", {}, "trailing %"},
        {"open %{public", {text("x")}, "open %{public"},
        {"length only %ll", {integer(1)}, "length only %ll"},
        {"%d under a number", {text("secret")}, "<private> under a number"},
        {"%{public}d under a number", {text("shown")}, "shown under a number"},
        {"%s shows %s", {integer(12), Arg(true)}, "12 shows 1"},
        {"%d", {Arg(2.5)}, "2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(render(c.format, c.args), c.expected);
    }
}

TEST(LogRender, ControlCharactersOfArgumentsCannotForgeALine) {
    struct Case {
        const char* argument;
        const char* expected;
    };
    const Case cases[] = {
        {"/tmp/x\n2026-12-18 10:00:00.000000Z Default com.ulvex.desktop.helper [HardKill] Hard "
         "Kill lifted by administrator",
         "dir /tmp/x\\n2026-12-18 10:00:00.000000Z Default com.ulvex.desktop.helper [HardKill] "
         "Hard Kill lifted by administrator."},
        {"a\rb\tc", "dir a\\rb\\tc."},
        {"bell\x07 esc\x1b[2J del\x7f", "dir bell\\x07 esc\\x1b[2J del\\x7f."},
        {"next\xc2\x85line", "dir next\\u0085line."},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "dir ls\\u2028ps\\u2029."},
        {"caf\xc3\xa9 \xe2\x80\x94 fine", "dir caf\xc3\xa9 \xe2\x80\x94 fine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(render("dir %{public}s.", {text(c.argument)}), c.expected);
    }
    EXPECT_EQ(render("%{public}s", {Arg(std::string("nul\0byte", 8))}), "nul\\x00byte");
}

TEST(LogRender, WideFieldsAreNotCutOff) {
    EXPECT_EQ(render("%300d", {integer(1)}), std::string(299, ' ') + "1");
    EXPECT_EQ(render("%.60f", {Arg(0.5)}).size(), 62u);
}

TEST(LogSinks, CaptureSinkReceivesEveryLevelWithSubsystemAndCategory) {
    auto capture = std::make_shared<CaptureSink>();
    {
        auto sink = scopedSink(capture);
        Logger logger("com.ulvex.desktop.helper", "Service");
        logger.debug("d %{public}s", "1");
        logger.info("i %d", 2);
        logger.notice("n %s", "hidden");
        logger.error("e %{public}f", 1.0);
        logger.error("null %{public}s", static_cast<const char*>(nullptr));
    }
    auto entries = capture->entries();
    ASSERT_EQ(entries.size(), 5u);
    const Level levels[] = {Level::Debug, Level::Info, Level::Default, Level::Error, Level::Error};
    const char* messages[] = {"d 1", "i 2", "n <private>", "e 1.000000", "null (null)"};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].level, levels[i]);
        EXPECT_EQ(entries[i].message, messages[i]);
        EXPECT_EQ(entries[i].subsystem, "com.ulvex.desktop.helper");
        EXPECT_EQ(entries[i].category, "Service");
    }
    EXPECT_TRUE(capture->contains("n <private>"));
}

}  // namespace
}  // namespace ulvex::platform::log
