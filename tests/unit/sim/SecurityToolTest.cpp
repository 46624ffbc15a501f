// The simulated Mac's security tool: trust settings of the admin domain and its refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "support/SecurityFixtures.h"
#include "support/SimulatedMac.h"

namespace ulvex::testing {
namespace {

TEST(SecurityTool, AdminTrustSettings) {
    SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    const auto& der = testIdentity(KeyKind::p256).certificateDER;
    std::ofstream(mac.hostPath("/tmp/ca.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    std::ofstream(mac.hostPath("/tmp/garbage.der")) << "not a certificate";
    const std::string denied =
        ": The authorization was denied since no user interaction was possible.\n";
    // A stock Mac (macOS 11 and later, System Integrity Protection on) lets no unattended root
    // change admin trust settings.
    // /tmp/ca.der is on the simulated Mac.
    auto add = mac.run("/usr/bin/security",
                       {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "IPSec", "/tmp/ca.der"});
    EXPECT_EQ(add.code, 1);
    EXPECT_EQ(add.err, "SecTrustSettingsSetTrustSettings" + denied);
    ASSERT_EQ(mac.sim("sip", {"off"}).code, 0);
    const std::string notFound =
        "SecTrustSettingsRemoveTrustSettings: The specified item could not be found in the "
        "keychain.\n";
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string err;  // empty: any usage text, or none on success
        std::size_t trusted;
    };
    const Step steps[] = {
        // Each file is on the simulated Mac.
        {{"remove-trusted-cert", "-d", "/tmp/ca.der"}, 1, notFound, 0},
        {{"add-trusted-cert", "-r", "trustRoot", "/tmp/ca.der"},
         1,
         "SecTrustSettingsSetTrustSettings: The authorization was denied since no user "
         "interaction was possible.\n",
         0},
        {{"add-trusted-cert", "-d", "/tmp/missing.der"},
         1,
         "Error reading file /tmp/missing.der\n",
         0},
        {{"add-trusted-cert", "-d", "/tmp/garbage.der"},
         1,
         "SecCertificateCreateFromData: Unknown format in import.\n",
         0},
        {{"add-trusted-cert", "-d", "-r", "trustEverything", "/tmp/ca.der"}, 2, "", 0},
        {{"add-trusted-cert", "-d", "-p", "IPSec"}, 2, "", 0},
        {{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "IPSec", "-p", "ssl", "/tmp/ca.der"},
         0,
         "",
         1},
        {{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "IPSec", "/tmp/ca.der"}, 0, "", 1},
        {{"remove-trusted-cert", "/tmp/ca.der"}, 1, notFound, 1},
        {{"remove-trusted-cert", "-d", "/tmp/ca.der"}, 0, "", 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.args));
        auto result = mac.run("/usr/bin/security", step.args);
        EXPECT_EQ(result.code, step.code);
        if (step.code != 2) {
            EXPECT_EQ(result.err, step.err);
        }
        EXPECT_EQ(mac.state("trust").value("admin", nlohmann::json::object()).size(), step.trusted);
    }
    // Adding again replaced the settings: only the last command's policy is left (the file is
    // on the simulated Mac).
    ASSERT_EQ(mac.run("/usr/bin/security",
                      {"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "IPSec", "/tmp/ca.der"})
                  .code,
              0);
    auto admin = mac.state("trust")["admin"];
    EXPECT_EQ(admin.begin().value()["trustSettings"],
              nlohmann::json::parse(R"([{"policy": "IPSec", "result": "trustRoot"}])"));
    EXPECT_EQ(admin.begin().key().size(), 40u);  // the SHA-1 fingerprint
    ASSERT_EQ(mac.sim("sip", {"on"}).code, 0);
    auto remove = mac.run("/usr/bin/security",
                          {"remove-trusted-cert", "-d", "/tmp/ca.der"});  // on the simulated Mac
    EXPECT_EQ(remove.code, 1);
    EXPECT_EQ(remove.err, "SecTrustSettingsRemoveTrustSettings" + denied);
    EXPECT_EQ(mac.state("trust")["admin"].size(), 1u);
}

}  // namespace
}  // namespace ulvex::testing
