// installTrustedCA and removeTrustedCA on a simulated Mac: its security tool and trust settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "TrustTestSupport.h"
#include "platform/security.h"
#include "support/SecurityFixtures.h"

namespace ulvex {
namespace {

using namespace ulvex::testing;
using platform::log::Level;

class TrustedCA : public ServedMac {
  protected:
    Reply<bool> run(bool install, const Bytes& der) {
        Reply<bool> reply;
        if (install) {
            service_.installTrustedCA(der, into(reply));
        } else {
            service_.removeTrustedCA(der, into(reply));
        }
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(stagedFiles(), 0u);
        return reply;
    }

    std::size_t stagedFiles() const {
        std::string directory =
            mac_.hostPath("/private/var/folders/" + std::to_string(::geteuid()) + "/T");
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
            if (entry.path().filename().string().rfind("ulvex-ca-", 0) == 0) ++count;
        }
        return count;
    }

    nlohmann::json adminSettings() const {
        return mac_.state("trust").value("admin", nlohmann::json::object());
    }

    std::vector<nlohmann::json> securityCalls() const {
        std::vector<nlohmann::json> calls;
        for (auto& call : mac_.calls()) {
            if (call["tool"] == "/usr/bin/security") calls.push_back(call);
        }
        return calls;
    }
};

// A Mac whose System Integrity Protection is off lets root change admin trust settings.
TEST_F(TrustedCA, TrustedForIPsecThenWithdrawn) {
    ASSERT_EQ(mac_.sim("sip", {"off"}).code, 0);
    const Bytes der = testIdentity(KeyKind::p256).certificateDER;
    auto installed = run(true, der);
    EXPECT_TRUE(installed.value);
    EXPECT_EQ(installed.message, std::nullopt);
    EXPECT_TRUE(logged(Level::Default, "installTrustedCA OK"));

    auto settings = adminSettings();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings.begin().value()["trustSettings"],
              nlohmann::json::parse(R"([{"policy": "IPSec", "result": "trustRoot"}])"));

    auto removed = run(false, der);
    EXPECT_TRUE(removed.value);
    EXPECT_TRUE(logged(Level::Default, "removeTrustedCA OK"));
    EXPECT_TRUE(adminSettings().empty());

    auto calls = securityCalls();
    ASSERT_EQ(calls.size(), 2u);
    const std::regex staged(
        "/private/var/folders/[0-9]+/T/ulvex-ca-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
        "[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.der");
    auto args = calls[0]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(
        std::vector<std::string>(args.begin(), args.end() - 1),
        (std::vector<std::string>{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "IPSec"}));
    EXPECT_TRUE(std::regex_match(args.back(), staged)) << args.back();
    auto removeArgs = calls[1]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(removeArgs.size(), 3u);
    EXPECT_EQ(removeArgs[0], "remove-trusted-cert");
    EXPECT_EQ(removeArgs[1], "-d");
    EXPECT_TRUE(std::regex_match(removeArgs[2], staged));
    EXPECT_NE(removeArgs[2], args.back());  // a fresh file for every request
}

TEST_F(TrustedCA, NotACertificateIsRefusedUnrun) {
    const auto& identity = testIdentity(KeyKind::p256);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"PEM", Bytes(identity.certificatePEM.begin(), identity.certificatePEM.end())},
        {"65,537 bytes of certificate", certificateOfSize(65537)},
        {"a certificate with a byte after it",
         [&] {
             Bytes trailing = identity.certificateDER;
             trailing.push_back(0);
             return trailing;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool install : {true, false}) {
            capture_->clear();
            auto reply = run(install, c.bytes);
            EXPECT_FALSE(reply.value);
            EXPECT_EQ(reply.message, "Not a valid CA certificate (DER)");
            EXPECT_TRUE(
                logged(Level::Error, std::string(install ? "installTrustedCA" : "removeTrustedCA") +
                                         ": rejected invalid CA DER"));
        }
    }
    EXPECT_TRUE(securityCalls().empty());

    // Exactly 65,536 bytes of certificate are taken.
    ASSERT_EQ(mac_.sim("sip", {"off"}).code, 0);
    const Bytes largest = certificateOfSize(65536);
    ASSERT_EQ(largest.size(), 65536u);
    EXPECT_TRUE(run(true, largest).value);
}

// A current Mac asks an administrator to confirm every change of admin trust settings, and a
// daemon has nobody at the screen: the tool's own words come back, and nothing is trusted.
TEST_F(TrustedCA, ACurrentMacRefusesAnUnattendedChange) {
    const Bytes der = testIdentity(KeyKind::p256).certificateDER;
    const std::string denied =
        ": The authorization was denied since no user interaction was possible.";
    auto installed = run(true, der);
    EXPECT_FALSE(installed.value);
    EXPECT_EQ(installed.message, "security exited 1: SecTrustSettingsSetTrustSettings" + denied);
    EXPECT_TRUE(adminSettings().empty());
    ASSERT_EQ(mac_.sim("sip", {"off"}).code, 0);
    ASSERT_TRUE(run(true, der).value);
    ASSERT_EQ(mac_.sim("sip", {"on"}).code, 0);
    auto removed = run(false, der);
    EXPECT_FALSE(removed.value);
    EXPECT_EQ(removed.message, "security exited 1: SecTrustSettingsRemoveTrustSettings" + denied);
    EXPECT_EQ(adminSettings().size(), 1u);
}

TEST_F(TrustedCA, TheToolsFailureInItsOwnWords) {
    const Bytes der = testIdentity(KeyKind::p256).certificateDER;
    struct Case {
        std::vector<std::string> fault;
        bool install;
        std::string message;
    };
    const Case cases[] = {
        {{"--exit", "1"}, true, "security exited 1"},
        {{"--exit", "1", "--stderr", "  no such certificate\n"},
         true,
         "security exited 1: no such certificate"},
        // Words that are not UTF-8 are kept, the stray bytes as U+FFFD.
        {{"--exit", "1", "--stderr", "Zertifikat \xab\xfc\xbb ung\xfcltig\n"},
         true,
         "security exited 1: Zertifikat \uFFFD\uFFFD\uFFFD ung\uFFFDltig"},
        // Nothing on standard error: its standard output speaks for it.
        {{"--exit", "1", "--stdout", "SecTrustSettingsSetTrustSettings: denied\n"},
         true,
         "security exited 1: SecTrustSettingsSetTrustSettings: denied"},
        // No fault: the tool's own answer for a certificate that carries no trust setting.
        {{},
         false,
         "security exited 1: SecTrustSettingsRemoveTrustSettings: The specified item could not be "
         "found in the keychain."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (!c.fault.empty()) {
            std::vector<std::string> fault{"/usr/bin/security"};
            fault.insert(fault.end(), c.fault.begin(), c.fault.end());
            fault.insert(fault.end(), {"--times", "1"});
            ASSERT_EQ(mac_.sim("fault", fault).code, 0);
        }
        capture_->clear();
        auto reply = run(c.install, der);
        EXPECT_FALSE(reply.value);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_TRUE(
            logged(Level::Error, std::string(c.install ? "installTrustedCA" : "removeTrustedCA") +
                                     " failed: " + c.message));
    }
}

TEST_F(TrustedCA, NothingRunsWhenTheFileCannotBeStaged) {
    // Someone else's directory where the daemon's own should be: not used.
    std::string user = "/private/var/folders/" + std::to_string(::geteuid());
    std::filesystem::create_directories(mac_.hostPath(user + "/T"));
    std::filesystem::permissions(mac_.hostPath(user), std::filesystem::perms(0755));
    auto reply = run(true, testIdentity(KeyKind::p256).certificateDER);
    EXPECT_FALSE(reply.value);
    EXPECT_EQ(reply.message,
              "Failed to stage CA cert: " + user + " is not a directory private to this user");
    EXPECT_TRUE(securityCalls().empty());
}

}  // namespace
}  // namespace ulvex
