#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/codesign_signature.h"
#include "service/UlvexHelperConstants.h"
#include "support/SigningMac.h"
#include "support/TestPaths.h"

namespace ulvex::platform::codesign {
namespace {

namespace constants = UlvexHelperConstants;
using testing::SigningMac;

const std::string appStoreMarker = "1.2.840.113635.100.6.1.9";

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const SignatureFailure* failureOf(const SignatureCheck& check) {
    return check ? nullptr : &check.error();
}

// No refusal text may carry a digest (nor anything that long and hex-like).
void expectNoDigestIn(const std::string& message) {
    std::size_t run = 0;
    for (char c : message) {
        run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        ASSERT_LT(run, 32u) << message;
    }
}

class CodesignSignature : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { mac = new SigningMac; }
    static void TearDownTestSuite() {
        delete mac;
        mac = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(mac->root().empty()) << mac->error(); }

    std::string freshExecutable(const std::string& name) {
        return mac->install("codesign-client", name);
    }

    static SigningMac* mac;
};
SigningMac* CodesignSignature::mac = nullptr;

TEST_F(CodesignSignature, ProductSignatureYieldsItsSigningInformation) {
    auto exe = freshExecutable("signed");
    ASSERT_EQ(mac->sign(exe), 0);
    auto check = verifyExecutable(exe);
    ASSERT_EQ(failureOf(check), nullptr) << failureOf(check)->message;
    const auto& signing = *check;
    EXPECT_EQ(signing.identifier, constants::productIdentifier);
    EXPECT_TRUE(signing.anchoredToPlatform);
    EXPECT_EQ(signing.leafSubjectOUs,
              std::vector<std::string>{std::string(constants::clientTeamIdentifier)});
    EXPECT_TRUE(requirementAdmits(constants::clientCodeRequirement, signing));
}

TEST_F(CodesignSignature, SignOptionsShapeTheLeafAndTheManifest) {
    struct Case {
        std::vector<std::string> options;
        std::string identifier;
        std::vector<std::string> ous;
        bool hasMarker;
        bool admitted;
    };
    const std::string product(constants::productIdentifier);
    const std::string team(constants::clientTeamIdentifier);
    for (const auto& c : std::vector<Case>{
             {{"--identifier", "com.example.other"}, "com.example.other", {team}, false, false},
             {{"--ou", "OTHERTEAM"}, product, {"OTHERTEAM"}, false, false},
             {{"--ou", "OTHERTEAM", "--extension", appStoreMarker, "--extension", "1.2.3.4"},
              product,
              {"OTHERTEAM"},
              true,
              true},
         }) {
        auto exe = freshExecutable("options");
        ASSERT_EQ(mac->sign(exe, c.options), 0);
        auto check = verifyExecutable(exe);
        ASSERT_EQ(failureOf(check), nullptr) << failureOf(check)->message;
        const auto& signing = *check;
        EXPECT_EQ(signing.identifier, c.identifier);
        EXPECT_EQ(signing.leafSubjectOUs, c.ous);
        const auto& oids = signing.leafExtensionOIDs;
        EXPECT_EQ(std::find(oids.begin(), oids.end(), appStoreMarker) != oids.end(), c.hasMarker);
        if (c.hasMarker) {
            EXPECT_NE(std::find(oids.begin(), oids.end(), "1.2.3.4"), oids.end());
        }
        EXPECT_EQ(requirementAdmits(constants::clientCodeRequirement, signing), c.admitted);
    }
}

TEST_F(CodesignSignature, SignRefusesBadInput) {
    auto exe = freshExecutable("refused");
    EXPECT_NE(mac->sign(exe, {"--extension", "not-an-oid"}), 0);
    EXPECT_NE(mac->sign(exe, {"--identifier", "two words"}), 0);
    EXPECT_NE(mac->sign(exe, {"--bogus"}), 0);
    EXPECT_NE(mac->sign(exe + ".missing"), 0);
    EXPECT_FALSE(std::filesystem::exists(exe + ".codesig"));
    EXPECT_NE(testing::runToCompletion(testing::buildPath("ulvex-sim"),
                                       {"sign", "/nonexistent-root", exe}),
              0);
}

// `ulvex-sim sign` installs what it signs as the platform installs an application, so that the
// kernel runs it set-group-ID; --no-install only signs.
TEST_F(CodesignSignature, SignInstallsTheClientUnlessTold) {
    std::string loose = mac->root() + "/Applications/Loose";
    std::filesystem::create_directories(loose);
    ASSERT_EQ(chown(loose.c_str(), 501, 20), 0);
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    auto exe = freshExecutable("Loose/ULVEX");
    auto onlySigned = freshExecutable("OnlySigned");
    ASSERT_EQ(mac->sign(exe), 0);
    ASSERT_EQ(mac->sign(onlySigned, {"--no-install"}), 0);
    struct Expected {
        std::string path;
        uid_t owner;
        gid_t group;
        mode_t mode;
    };
    const gid_t client = constants::clientGroupID;
    for (const auto& e : std::vector<Expected>{{exe, 0, client, 02755},
                                               {exe + ".codesig", 0, client, 0644},
                                               {loose, 0, 0, 0755},
                                               {onlySigned, 0, 0, 0755}}) {
        SCOPED_TRACE(e.path);
        struct stat status {};
        ASSERT_EQ(lstat(e.path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, e.owner);
        EXPECT_EQ(status.st_gid, e.group);
        EXPECT_EQ(status.st_mode & 07777, e.mode);
    }
    // Nothing is installed outside the system root.
    std::string outside = std::filesystem::path(mac->root()).parent_path().string() +
                          "/ulvex-sign-outside-" + std::to_string(getpid());
    std::filesystem::copy_file(testing::testProgram("codesign-client"), outside);
    EXPECT_NE(mac->sign(outside), 0);
    EXPECT_EQ(mac->sign(outside, {"--no-install"}), 0);
    std::filesystem::remove(outside);
    std::filesystem::remove(outside + ".codesig");
}

// Nothing in the signature's place or the executable's can hold a check up: each is refused
// before a byte of the executable is hashed (a FIFO would once block the open for good, a sparse
// executable of 8 GiB cost seconds of hashing).
TEST_F(CodesignSignature, BoundsHoldBeforeAnyHashing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& exe)> prepare;
        bool pastDeadline;
        SignatureRefusal expected;
        std::string detail;
    };
    const Case cases[] = {
        {"a FIFO as the signature",
         [](const std::string& exe) { ASSERT_EQ(mkfifo((exe + ".codesig").c_str(), 0644), 0); },
         false, SignatureRefusal::unsuitableFile, "is not a regular file"},
        {"a link as the signature",
         [&](const std::string& exe) {
             auto other = freshExecutable("link-target");
             ASSERT_EQ(mac->sign(other), 0);
             std::filesystem::create_symlink(other + ".codesig", exe + ".codesig");
         },
         false, SignatureRefusal::unsuitableFile, "is a symbolic link"},
        {"a sparse executable of 8 GiB beside a genuine signature",
         [&](const std::string& exe) {
             ASSERT_EQ(mac->sign(exe), 0);
             ASSERT_EQ(truncate(exe.c_str(), off_t{8} << 30), 0);
         },
         false, SignatureRefusal::unsuitableFile, "is over the bound of 268435456 bytes"},
        {"a signature past its bound",
         [&](const std::string& exe) {
             ASSERT_EQ(mac->sign(exe), 0);
             ASSERT_EQ(truncate((exe + ".codesig").c_str(), off_t{2} << 20), 0);
         },
         false, SignatureRefusal::unsuitableFile, "is over the bound of 1048576 bytes"},
        {"the deadline passed", [&](const std::string& exe) { ASSERT_EQ(mac->sign(exe), 0); }, true,
         SignatureRefusal::deadlinePassed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetVerifiedVersions();
        auto exe = freshExecutable(std::string("bounded-") + std::to_string(&c - cases));
        std::filesystem::remove(exe + ".codesig");
        c.prepare(exe);
        auto hashedBefore = executablesHashed();
        auto deadline = c.pastDeadline ? std::chrono::steady_clock::now() - std::chrono::seconds(1)
                                       : Deadline::max();
        auto check = verifyExecutable(exe, deadline);
        std::filesystem::remove(exe);
        const auto* failure = failureOf(check);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->reason, c.expected) << failure->message;
        EXPECT_NE(failure->message.find(c.detail), std::string::npos) << failure->message;
        EXPECT_EQ(executablesHashed(), hashedBefore);
    }
    // The executable itself is never reached through a link either.
    auto exe = freshExecutable("linked-to");
    ASSERT_EQ(mac->sign(exe), 0);
    std::filesystem::create_symlink(exe, exe + "-link");
    std::filesystem::copy_file(exe + ".codesig", exe + "-link.codesig");
    auto linked = verifyExecutable(exe + "-link");
    const auto* failure = failureOf(linked);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason, SignatureRefusal::unsuitableFile) << failure->message;
}

struct Tamper {
    const char* name;
    std::function<void(SigningMac&, const std::string& exe)> prepare;
    SignatureRefusal expected;
};
void PrintTo(const Tamper& c, std::ostream* os) {
    *os << c.name;
}

class CodesignSignatureRefusals : public CodesignSignature,
                                  public ::testing::WithParamInterface<Tamper> {};

TEST_P(CodesignSignatureRefusals, RefuseWithTheirOwnReason) {
    auto exe = freshExecutable(std::string("tampered-") + GetParam().name);
    GetParam().prepare(*mac, exe);
    auto check = verifyExecutable(exe);
    const auto* failure = failureOf(check);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason, GetParam().expected) << failure->message;
    EXPECT_TRUE(failure->message.starts_with(describe(GetParam().expected))) << failure->message;
    expectNoDigestIn(failure->message);
}

INSTANTIATE_TEST_SUITE_P(
    Codesign, CodesignSignatureRefusals,
    ::testing::Values(Tamper{"byteChangedAfterSigning",
                             [](SigningMac& mac, const std::string& exe) {
                                 ASSERT_EQ(mac.sign(exe), 0);
                                 std::string bytes = readBytes(exe);
                                 bytes[bytes.size() / 2] ^= 0x01;
                                 writeBytes(exe, bytes);
                             },
                             SignatureRefusal::hashMismatch},
                      Tamper{"missingSignature", [](SigningMac&, const std::string&) {},
                             SignatureRefusal::noSignature},
                      Tamper{"untrustedAuthority",
                             [](SigningMac& mac, const std::string& exe) {
                                 ASSERT_EQ(mac.sign(exe, {"--untrusted"}), 0);
                             },
                             SignatureRefusal::chainNotToAnchor},
                      Tamper{"signatureOfAnotherFile",
                             [](SigningMac& mac, const std::string& exe) {
                                 std::string other = exe + "-other";
                                 writeBytes(other, readBytes(exe) + "x");
                                 ASSERT_EQ(mac.sign(other), 0);
                                 std::filesystem::copy_file(other + ".codesig", exe + ".codesig");
                             },
                             SignatureRefusal::hashMismatch},
                      Tamper{"manifestAlteredInsideSignature",
                             [](SigningMac& mac, const std::string& exe) {
                                 ASSERT_EQ(mac.sign(exe), 0);
                                 std::string der = readBytes(exe + ".codesig");
                                 auto at = der.find("identifier ");
                                 ASSERT_NE(at, std::string::npos);
                                 der[at + 11] = der[at + 11] == 'x' ? 'y' : 'x';
                                 writeBytes(exe + ".codesig", der);
                             },
                             SignatureRefusal::badSignature},
                      Tamper{"notASignature",
                             [](SigningMac&, const std::string& exe) {
                                 writeBytes(exe + ".codesig", "this is no CMS structure");
                             },
                             SignatureRefusal::malformedSignature}),
    [](const auto& info) { return std::string(info.param.name); });

// Each anchor case runs on a Mac of its own, since it damages the anchor.
struct AnchorDamage {
    const char* name;
    std::function<void(const std::string& root)> damage;
    SignatureRefusal expected;
};
void PrintTo(const AnchorDamage& c, std::ostream* os) {
    *os << c.name;
}

class CodesignAnchor : public ::testing::TestWithParam<AnchorDamage> {};

TEST_P(CodesignAnchor, OnlyARootOwnedAnchorIsTrusted) {
    SigningMac mac;
    ASSERT_FALSE(mac.root().empty()) << mac.error();
    auto exe = mac.install("codesign-client", "app");
    ASSERT_EQ(mac.sign(exe), 0);
    ASSERT_TRUE(verifyExecutable(exe).has_value());
    GetParam().damage(mac.root());
    auto check = verifyExecutable(exe);
    const auto* failure = failureOf(check);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason, GetParam().expected) << failure->message;
}

std::string anchorFile(const std::string& root) {
    return root + std::string(platformAnchorPath);
}

INSTANTIATE_TEST_SUITE_P(
    Codesign, CodesignAnchor,
    ::testing::Values(
        AnchorDamage{"groupWritable",
                     [](const std::string& root) { chmod(anchorFile(root).c_str(), 0664); },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"worldWritable",
                     [](const std::string& root) { chmod(anchorFile(root).c_str(), 0646); },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{
            "ownedByAUser",
            [](const std::string& root) { ASSERT_EQ(chown(anchorFile(root).c_str(), 501, 20), 0); },
            SignatureRefusal::anchorInsecure},
        AnchorDamage{"symbolicLink",
                     [](const std::string& root) {
                         std::string real = root + "/private/var/sim/signing/root-ca.pem";
                         std::filesystem::remove(anchorFile(root));
                         std::filesystem::create_symlink(real, anchorFile(root));
                     },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"directoryWritableByOthers",
                     [](const std::string& root) {
                         chmod((root + "/System/Library/Security").c_str(), 0777);
                     },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"directoryOwnedByAUser",
                     [](const std::string& root) {
                         ASSERT_EQ(chown((root + "/System").c_str(), 501, 20), 0);
                     },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"systemRootWritableByOthers",
                     [](const std::string& root) { chmod(root.c_str(), 0777); },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"systemRootOwnedByAUser",
                     [](const std::string& root) { ASSERT_EQ(chown(root.c_str(), 501, 20), 0); },
                     SignatureRefusal::anchorInsecure},
        AnchorDamage{"replacedByAnotherAuthority",
                     [](const std::string& root) {
                         std::filesystem::copy_file(
                             root + "/private/var/sim/signing/untrusted-ca.pem", anchorFile(root),
                             std::filesystem::copy_options::overwrite_existing);
                     },
                     SignatureRefusal::chainNotToAnchor},
        AnchorDamage{"removed",
                     [](const std::string& root) { std::filesystem::remove(anchorFile(root)); },
                     SignatureRefusal::anchorMissing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvex::platform::codesign
