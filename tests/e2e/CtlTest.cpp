// ulvexctl against the whole daemon: typed arguments, --json, and its exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "E2ESupport.h"
#include "UlvexClient.h"
#include "support/PrivateTree.h"
#include "support/TestPaths.h"

namespace ulvex::e2e {
namespace {

using client::Bytes;
using client::List;
using client::Value;
using protocol::WireType;

TEST(Ctl, ArgumentsAreTypedByTheTable) {
    testing::PrivateTree scratch("ctl");
    ASSERT_FALSE(scratch.path().empty()) << scratch.error();
    const std::string file = scratch.path() + "/bytes";
    ASSERT_TRUE(testing::writeNewFile(file, std::string("\x01\x00\xff", 3))) << file;
    struct Case {
        WireType type;
        std::string text;
        std::optional<Value> value;  // absent: refused
    };
    const Case cases[] = {
        {WireType::text, "-starts with a dash", Value("-starts with a dash")},
        {WireType::text, "", Value("")},
        {WireType::integer, "-9223372036854775808", Value(INT64_MIN)},
        {WireType::integer, "9223372036854775808", std::nullopt},
        {WireType::integer, "12abc", std::nullopt},
        {WireType::integer, "", std::nullopt},
        {WireType::boolean, "true", Value(true)},
        {WireType::boolean, "false", Value(false)},
        {WireType::boolean, "1", std::nullopt},
        {WireType::double_, "1.5e3", Value(1500.0)},
        {WireType::double_, "nan", std::nullopt},
        {WireType::bytes, "hex:00ff10", Value(Bytes{0x00, 0xff, 0x10})},
        {WireType::bytes, "hex:0", std::nullopt},
        {WireType::bytes, "hex:zz", std::nullopt},
        {WireType::bytes, "@" + file, Value(Bytes{0x01, 0x00, 0xff})},
        {WireType::bytes, "@/nonexistent/file", std::nullopt},
        {WireType::bytes, "plain", std::nullopt},
        {WireType::list, R"(["8.8.8.8", "1.1.1.1"])",
         Value(List{Value("8.8.8.8"), Value("1.1.1.1")})},
        {WireType::list, "[]", Value(List{})},
        {WireType::list, "[1]", std::nullopt},
        {WireType::list, "{}", std::nullopt},
        {WireType::optionalNumber, "none", Value()},
        {WireType::optionalNumber, "0", Value(std::int64_t{0})},
        {WireType::optionalNumber, "null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(protocol::wireTypeName(c.type)) + " " + c.text);
        auto parsed = client::parseArgument(c.type, c.text);
        if (c.value) {
            ASSERT_TRUE(parsed) << parsed.error().reason;
            EXPECT_EQ(*parsed, *c.value);
        } else {
            EXPECT_FALSE(parsed);
        }
    }
}

TEST(Ctl, ExitStatusesAndOutput) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    if (auto why = whyNoClientGroup(mac)) GTEST_SKIP() << *why;
    std::string ctl = installCtl(mac, "ulvexctl");
    ASSERT_EQ(mac.sim("sign", {ctl}).code, 0);
    Daemon daemon(mac);
    const std::string lan =
        "setLANIsolationWithEnabled:interface:gatewayV4:subnetV4:dnsV4:gatewayV6:subnetsV6:dnsV6:"
        "reply:";
    const std::vector<CtlCase> cases = {
        {{"ping"}, 0, "ULVEX Helper 2.10.0\n"},
        {{"call", "pingWithReply:"}, 0, "ULVEX Helper 2.10.0\n"},
        {{"--json", "call", "pingWithReply:"}, 0, "[\"ULVEX Helper 2.10.0\"]\n"},
        {{"--json", "--timeout", "5", "ping"}, 0, "{\"version\":\"ULVEX Helper 2.10.0\"}\n"},
        // Typed, sent, and answered: a text that begins with "-" arrives as given, and a
        // refusal is a reply like any other.
        {{"call", lan, "--", "true", "en0", "-", "-", "[]", "-", "[]", "[]"},
         0,
         "false\nLAN isolation: invalid params — Invalid IPv4 gateway: '-'\n"},
        {{"--json", "call", lan, "--", "true", "en0", "-", "-", "[]", "-", "[]", "[]"},
         0,
         "[false,\"LAN isolation: invalid params — Invalid IPv4 gateway: '-'\"]\n"},
        // A secret never on the command line; an empty one has nothing secret in it.
        {{"call", "installVPNIdentityWithPkcs12:passphrase:reply:", "hex:00", "pass phrase"},
         2,
         ""},
        {{"--json", "call", "installVPNIdentityWithPkcs12:passphrase:reply:", "hex:00", ""},
         0,
         "[-1,\"the identity could not be decoded (-26275)\"]\n"},
        // Never sent.
        {{"call", "setHardKillWithEngaged:reply:", "yes"}, 2, ""},
        {{"call", "pingWithReply:", "extra"}, 2, ""},
        {{"call", "noSuchMethodWithReply:"}, 2, ""},
        {{"call", "pingWithReply"},
         2,
         "",
         "ulvexctl: no method pingWithReply in the protocol — did you mean pingWithReply:? "
         "(ulvexctl call --list shows them all)\n"},
        {{"call"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"--timeout", "-1", "ping"}, 2, ""},
        {{"pign"}, 2, ""},
        {{"--version"}, 0, "ulvexctl for ULVEX Helper 2.10.0\n"},
    };
    expectCtlCases(mac, ctl, cases);

    // A build's copy is not heard; the refusal names the installed one.
    auto build = runCtl(mac, testing::buildPath("ulvexctl"), {"ping"});
    EXPECT_EQ(build.code, 3);
    EXPECT_NE(build.err.find("the helper hears only the installed client"), std::string::npos)
        << build.err;
}

// Files the client is given: regular files within the bound only, and DER where DER is due.
TEST(Ctl, UserFilesAreReadBoundedAndRegularOnly) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const std::string ctl = testing::buildPath("ulvexctl");
    const std::string scratch = std::filesystem::path(mac.root()).parent_path().string();
    const std::string fifo = scratch + "/fifo", large = scratch + "/large",
                      pem = scratch + "/ca.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(large).close();
    std::filesystem::resize_file(large, 50 * 1024 * 1024);
    std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"trust-ca", "install", scratch}, "not a regular file (a directory)"},
        {{"trust-ca", "install", "/dev/zero"}, "not a regular file (a character device)"},
        {{"vpn-identity", "install", fifo}, "not a regular file (a FIFO)"},
        {{"call", "installTrustedCAWithCertificateDER:reply:", "@" + large},
         "longer than 1048576 bytes"},
        {{"trust-ca", "install", pem}, "openssl x509 -in " + pem + " -outform der"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runCtl(mac, ctl, c.arguments);
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

TEST(Ctl, NoServiceIsNoReply) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    std::string ctl = installCtl(mac, "ulvexctl");
    auto result = runCtl(mac, ctl, {"ping"});
    EXPECT_EQ(result.code, 3);
    EXPECT_NE(result.err.find("cannot connect"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("start it with scripts/run"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace ulvex::e2e
