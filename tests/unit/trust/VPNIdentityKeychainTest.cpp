#include "trust/VPNIdentityKeychain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "IdentityTestSupport.h"
#include "platform/fs_faults.h"
#include "trust/FileKeychain.h"

namespace ulvex {
namespace {

using namespace ulvex::testing;
using trust::VPNIdentityKeychain::Failure;
using trust::VPNIdentityKeychain::Outcome;
using trust::VPNIdentityKeychain::ReleaseOutcome;

const std::string passphrase = "correct horse";

Bytes blobOf(const TestIdentity& identity) {
    return makePKCS12({&identity}, passphrase);
}

trust::VPNIdentityKeychain::Result<Outcome> install(const Bytes& blob,
                                                    const FileKeychainCalls& calls = FileKeychain(),
                                                    const std::string& secret = passphrase) {
    return trust::VPNIdentityKeychain::install(blob, secret, systemKeychain, allSigners(), calls);
}

trust::VPNIdentityKeychain::Result<ReleaseOutcome> release(
    const Bytes& blob, const FileKeychainCalls& calls = FileKeychain(),
    const std::string& secret = passphrase) {
    return trust::VPNIdentityKeychain::release(blob, secret, systemKeychain, allSigners(), calls);
}

template <typename T>
std::string describe(const trust::VPNIdentityKeychain::Result<T>& result) {
    if (!result) return "failure: " + result.error().message;
    return std::string(trust::VPNIdentityKeychain::caseName(*result));
}

std::vector<std::string> signersOfTheKey(const TestIdentity& identity) {
    auto keys = keysOf(identity);
    EXPECT_EQ(keys.size(), 1u);
    if (keys.empty()) return {};
    return FileKeychain().signers(keys.front()).value_or(std::vector<std::string>{"(unreadable)"});
}

class MacTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        mac_.useAsSystemRoot();
    }
    SimulatedMac mac_;
};

using VPNIdentityInstall = MacTest;

TEST_F(VPNIdentityInstall, SecondInstallFindsItInPlace) {
    const auto& identity = testIdentity(KeyKind::p256);
    EXPECT_EQ(describe(install(blobOf(identity))), "installed");
    EXPECT_EQ(describe(install(blobOf(identity))), "alreadyInPlace");
    EXPECT_EQ(certificatesOf(identity), 1u);
    EXPECT_EQ(signersOfTheKey(identity), allSigners());
    auto attributes = keysOf(identity).front().attributes();
    EXPECT_TRUE(attributes->permanent);
    EXPECT_TRUE(attributes->sensitive);
    EXPECT_FALSE(attributes->extractable);
    EXPECT_FALSE(security::userInteractionAllowed());
}

TEST_F(VPNIdentityInstall, EveryKeyKindTheAccessListCanCarry) {
    for (KeyKind kind : {KeyKind::rsa2048, KeyKind::p384, KeyKind::p521}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const auto& identity = testIdentity(kind);
        EXPECT_EQ(describe(install(blobOf(identity))), "installed");
        EXPECT_EQ(signersOfTheKey(identity), allSigners());
        EXPECT_EQ(describe(release(blobOf(identity))), "removed");
    }
    // Curves the keychain form cannot name: P-224 by its width, the others by their identity.
    for (KeyKind kind : {KeyKind::p224, KeyKind::secp256k1, KeyKind::brainpoolP256r1}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const auto& identity = testIdentity(kind);
        EXPECT_EQ(describe(install(blobOf(identity))),
                  "failure: only RSA and P-256, P-384, P-521 keys are supported");
        EXPECT_TRUE(keysOf(identity).empty());
    }
}

// What `openssl pkcs12 -export -legacy` writes (RC2-40, 3DES, SHA-1), as older exporters and
// many VPN providers hand it out.
TEST_F(VPNIdentityInstall, ALegacyExportInstallsAndReleases) {
    const auto& identity = testIdentity(KeyKind::rsa2048);
    std::string why;
    auto legacy = legacyPKCS12(identity, passphrase, why);
    if (!legacy) GTEST_SKIP() << why;
    EXPECT_EQ(describe(install(*legacy)), "installed");
    EXPECT_EQ(signersOfTheKey(identity), allSigners());
    EXPECT_EQ(describe(install(*legacy)), "alreadyInPlace");
    EXPECT_EQ(describe(release(*legacy)), "removed");
    EXPECT_TRUE(keysOf(identity).empty());
}

// At the bound every derivation still runs; past it the identity is not decoded, at once, and
// the identity lock is let go for the next request.
TEST_F(VPNIdentityInstall, IterationsAtTheBoundInstallAndPastItAreRefusedAtOnce) {
    const auto& identity = testIdentity(KeyKind::p256);
    EXPECT_EQ(describe(install(
                  makePKCS12({&identity}, passphrase, {},
                             {.bagPassphrase = std::nullopt,
                              .integrityCheck = true,
                              .iterations = static_cast<int>(security::maxPKCS12Iterations)}))),
              "installed");

    const Bytes overBound =
        withIterations(blobOf(testIdentity(KeyKind::p384)), IterationSite::keyBag, 2147483647);
    // Sixteen of them queued (each would have held the lock for minutes), and another install.
    std::atomic<int> refused = 0;
    std::thread attacker([&] {
        for (int i = 0; i < 16; ++i) {
            if (describe(install(overBound)) ==
                "failure: the identity could not be decoded (-26275): an iteration count of "
                "2147483647 is above the bound of 1000000") {
                ++refused;
            }
        }
    });
    const auto& other = testIdentity(KeyKind::p521);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(install(blobOf(other))), "installed");
    EXPECT_EQ(describe(release(blobOf(other))), "removed");
    auto took = std::chrono::steady_clock::now() - started;
    attacker.join();
    EXPECT_EQ(refused, 16);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(VPNIdentityInstall, OnlyTheSignersThatExistAreNamed) {
    std::filesystem::remove(mac_.hostPath(nehelper));
    const auto& identity = testIdentity(KeyKind::p256);
    EXPECT_EQ(describe(install(blobOf(identity))), "installed");
    EXPECT_EQ(signersOfTheKey(identity), (std::vector<std::string>{appex, racoon}));
    // The program comes back: the key no longer admits all of them and is replaced.
    std::ofstream(mac_.hostPath(nehelper)) << "#!/bin/sh\n";
    EXPECT_EQ(describe(install(blobOf(identity))), "replaced");
    EXPECT_EQ(signersOfTheKey(identity), allSigners());
}

// What install and release do with a key another program (or an older install) left behind.
TEST(VPNIdentityDecisions, KeyAlreadyInTheKeychain) {
    const std::string foreign = "/Applications/Other VPN.app";
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> seeded;  // absent: no key at all
        std::string installed;
        std::string released;
        bool keptByRelease;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, "installed", "notPresent", false},
        {"racoon only", std::vector<std::string>{racoon}, "replaced", "removed", false},
        {"all signers", allSigners(), "alreadyInPlace", "removed", false},
        {"any program", std::vector<std::string>{"*"}, "alreadyInPlace", "leftInPlace", true},
        {"a foreign signer too", std::vector<std::string>{appex, racoon, nehelper, foreign},
         "alreadyInPlace", "leftInPlace", true},
        {"nobody may sign", std::vector<std::string>{}, "replaced", "leftInPlace", true},
    };
    const auto& identity = testIdentity(KeyKind::p256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool installing : {true, false}) {
            SimulatedMac mac;
            ASSERT_TRUE(mac.ready());
            mac.useAsSystemRoot();
            if (c.seeded) seedIdentity(identity, accessFor(*c.seeded));
            if (installing) {
                EXPECT_EQ(describe(install(blobOf(identity))), c.installed);
                auto signers = signersOfTheKey(identity);
                if (c.installed == "alreadyInPlace") {
                    EXPECT_EQ(signers, *c.seeded);  // left exactly as it was
                } else {
                    EXPECT_EQ(signers, allSigners());
                }
                EXPECT_EQ(certificatesOf(identity), 1u);
            } else {
                EXPECT_EQ(describe(release(blobOf(identity))), c.released);
                EXPECT_EQ(keysOf(identity).size(), c.keptByRelease ? 1u : 0u);
                EXPECT_EQ(certificatesOf(identity), c.keptByRelease ? 1u : 0u);
            }
        }
    }
}

TEST(VPNIdentityFailures, RefusalsAndTheirMessages) {
    const auto& identity = testIdentity(KeyKind::p256);
    const auto& second = testIdentity(KeyKind::p256, 1);
    struct Case {
        const char* name;
        std::function<void(const SimulatedMac&)> arrange;
        Bytes blob;
        std::string installMessage;
        std::string releaseMessage;  // empty: release is not refused
    };
    auto removeAllSigners = [](const SimulatedMac& mac) {
        for (const auto& signer : allSigners())
            std::filesystem::remove_all(mac.hostPath(signer));
    };
    const std::string twoKeys = "2 keys carry this identity's hash; not touching any";
    const std::string overBound =
        "the identity could not be decoded (-26275): an iteration count of 2147483647 is above "
        "the bound of 1000000";
    const Case cases[] = {
        {"wrong passphrase", nullptr, makePKCS12({&identity}, "another"),
         "the passphrase does not open the identity", "the passphrase does not open the identity"},
        {"two identities", nullptr, makePKCS12({&identity, &second}, passphrase),
         "expected one identity, found 2", "expected one identity, found 2"},
        {"a certificate without its key", nullptr,
         makePKCS12({}, passphrase, {identity.certificateDER}), "expected one identity, found 0",
         "expected one identity, found 0"},
        {"not PKCS#12", nullptr, Bytes{0x30, 0x03, 0x02, 0x01, 0x03},
         "the identity could not be decoded (-26275)",
         "the identity could not be decoded (-26275)"},
        {"a MAC of 2^31-1 iterations", nullptr,
         withIterations(blobOf(identity), IterationSite::mac, 2147483647), overBound, overBound},
        {"macOS 14", [](const SimulatedMac& mac) { setSystemVersion(mac, "14.7.2"); },
         blobOf(identity), "this needs macOS 15 or newer", "this needs macOS 15 or newer"},
        {"no signing program", removeAllSigners, blobOf(identity),
         "none of the signing programs exists on this system",
         "none of the signing programs exists on this system"},
        {"no keychain",
         [](const SimulatedMac& mac) { std::filesystem::remove(mac.hostPath(systemKeychain)); },
         blobOf(identity), "the keychain could not be opened", "the keychain could not be opened"},
        // A signer that leads out of the system cannot be named; release goes on without it.
        {"a signer that cannot be named",
         [](const SimulatedMac& mac) {
             std::filesystem::remove(mac.hostPath(racoon));
             std::filesystem::create_symlink("/bin/sh", mac.hostPath(racoon));
         },
         blobOf(identity), "a signing program could not be named for the access list", ""},
        {"two keys with its hash",
         [&](const SimulatedMac&) {
             seedIdentity(identity, accessFor(allSigners()));
             seedIdentity(second, accessFor(allSigners()), hashOf(identity), "Another Key");
         },
         blobOf(identity), twoKeys, twoKeys},
        {"an access list naming a program without a readable path",
         [&](const SimulatedMac&) {
             security::Access access = accessFor({racoon});
             access.entries[0].applications->push_back(
                 security::TrustedApplication(Bytes{0xff, 0xfe, 0x00}));
             seedIdentity(identity, access);
         },
         blobOf(identity), "the existing key's access list could not be read",
         "the existing key's access list could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool installing : {true, false}) {
            SimulatedMac mac;
            ASSERT_TRUE(mac.ready());
            mac.useAsSystemRoot();
            if (c.arrange) c.arrange(mac);
            if (installing) {
                EXPECT_EQ(describe(install(c.blob)), "failure: " + c.installMessage);
            } else if (!c.releaseMessage.empty()) {
                EXPECT_EQ(describe(release(c.blob)), "failure: " + c.releaseMessage);
            } else {
                EXPECT_EQ(describe(release(c.blob)), "notPresent");
            }
        }
    }
}

// Watches where the exported key bytes were. Half-way: the import fails after the key landed
// with a temporary label, as the framework's can.
class WatchedImport : public FileKeychain {
  public:
    explicit WatchedImport(bool halfWay) : halfWay_(halfWay) {}
    security::OSStatus importPrivateKey(const security::SecretBytes& bytes,
                                        const security::Access& access,
                                        const security::Keychain& keychain) const override {
        exported = bytes.data();
        if (!halfWay_) return FileKeychain::importPrivateKey(bytes, access, keychain);
        security::ImportParameters parameters;
        parameters.access = access;
        parameters.applicationLabel =
            Bytes{'A', '1', 'B', '2', 'C', '3', 'D', '4', 'E', '5', 'F', '6', '0', '7', '1', '8'};
        EXPECT_EQ(security::importPrivateKey(bytes.view(), parameters, keychain),
                  security::errSecSuccess);
        return security::errSecIO;
    }
    mutable const std::uint8_t* exported = nullptr;

  private:
    bool halfWay_;
};

// Every secret buffer released while it lives, with what it held at that moment.
class ReleasedSecrets {
  public:
    // Whether the buffer at `data` was released, and held only zeros then.
    bool releasedAsZeros(const std::uint8_t* data) const {
        for (const auto& [at, contents] : released_) {
            if (at == data) return contents == Bytes(contents.size(), 0);
        }
        return false;
    }

  private:
    std::vector<std::pair<const std::uint8_t*, Bytes>> released_;
    platform::ScopedOverride<security::testing::ReleaseObserver> observer_ =
        security::testing::scopedSecretReleaseObserver(
            [this](const std::uint8_t* data, std::size_t size) {
                released_.emplace_back(data, Bytes(data, data + size));
            });
};

TEST_F(VPNIdentityInstall, FailedImportLeavesNoStrayKeyAndNoKeyBytes) {
    const auto& identity = testIdentity(KeyKind::p256);
    const auto& hexLabelled = testIdentity(KeyKind::p384);
    const auto& unrelated = testIdentity(KeyKind::p521);
    seedIdentity(identity, accessFor({racoon}));                     // mismatched: replaced
    seedIdentity(hexLabelled, accessFor({racoon}), Bytes(16, 'a'));  // was there before
    seedIdentity(unrelated, accessFor({racoon}));

    ReleasedSecrets secrets;
    WatchedImport calls(true);
    EXPECT_EQ(describe(install(blobOf(identity), calls)),
              "failure: the key could not be stored (-36)");
    ASSERT_NE(calls.exported, nullptr);
    EXPECT_TRUE(secrets.releasedAsZeros(calls.exported));

    // The mismatched key went before the import, the stray after it; the others stay.
    EXPECT_TRUE(keysOf(identity).empty());
    auto left = security::copyMatchingKeys(openSystemKeychain(), {});
    ASSERT_TRUE(left.has_value());
    std::set<Bytes> labels;
    for (const auto& key : *left)
        labels.insert(key.attributes()->applicationLabel);
    EXPECT_EQ(labels, (std::set<Bytes>{Bytes(16, 'a'), hashOf(unrelated)}));
}

TEST_F(VPNIdentityInstall, StoredKeyBytesEndAsZeros) {
    ReleasedSecrets secrets;
    WatchedImport calls(false);
    EXPECT_EQ(describe(install(blobOf(testIdentity(KeyKind::p256)), calls)), "installed");
    ASSERT_NE(calls.exported, nullptr);
    EXPECT_TRUE(secrets.releasedAsZeros(calls.exported));
}

using VPNIdentityRelease = MacTest;

TEST_F(VPNIdentityRelease, OnlyTheIdentitysOwnCertificateGoes) {
    const auto& identity = testIdentity(KeyKind::p256);
    ASSERT_EQ(describe(install(blobOf(identity))), "installed");
    auto reissued = security::Certificate::createWithData(reissuedCertificate(identity, 77));
    ASSERT_EQ(security::addCertificate(*reissued, openSystemKeychain()), security::errSecSuccess);

    EXPECT_EQ(describe(release(blobOf(identity))), "removed");
    EXPECT_TRUE(keysOf(identity).empty());
    auto left = security::copyMatchingCertificates(openSystemKeychain(), hashOf(identity));
    ASSERT_TRUE(left.has_value());
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().data(), reissued->data());
    EXPECT_EQ(describe(release(blobOf(identity))), "notPresent");
}

TEST_F(VPNIdentityRelease, WaitsForTheIdentityLock) {
    const Bytes blob = blobOf(testIdentity(KeyKind::p256));
    std::unique_lock held(trust::VPNIdentityKeychain::lock());
    auto running = std::async(std::launch::async, [&] { return describe(install(blob)); });
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held.unlock();
    EXPECT_EQ(running.get(), "installed");
}

// A failing System keychain file: the install takes back the key it stored, and a read that
// fails is never "nothing there".
TEST_F(VPNIdentityInstall, AFailingKeychainFileLeavesNoKeyAndNeverReadsAsEmpty) {
    namespace faults = platform::fs::faults;
    const std::string keychain(systemKeychain);
    auto failing = [&](faults::Call call, int occurrence, int number, auto what) {
        faults::testing::set(
            faults::Fault{call, keychain, occurrence, faults::Fault::Action::fail, number});
        auto result = what();
        EXPECT_TRUE(faults::testing::met());
        faults::testing::set(std::nullopt);
        return result;
    };
    const auto& identity = testIdentity(KeyKind::p256);
    const auto blob = blobOf(identity);
    // The key is saved (the file's first rename), then its certificate (the second).
    EXPECT_EQ(describe(failing(faults::Call::rename, 2, ENOSPC, [&] { return install(blob); })),
              "failure: the certificate could not be stored (-36): " + keychain +
                  " could not be written: No space left on device (ENOSPC)");
    EXPECT_TRUE(keysOf(identity).empty()) << "the key stored for it was taken back";
    EXPECT_EQ(describe(install(blob)), "installed");

    // Unreadable: the release neither answers "not there" nor touches a thing.
    EXPECT_EQ(describe(failing(faults::Call::open, 1, EIO, [&] { return release(blob); })),
              "failure: the keychain could not be opened (-36): " + keychain +
                  " could not be read: Input/output error (EIO)");
    EXPECT_EQ(describe(failing(faults::Call::open, 2, EIO, [&] { return release(blob); })),
              "failure: the keychain could not be read (-36): " + keychain +
                  " could not be read: Input/output error (EIO)");
    EXPECT_EQ(keysOf(identity).size(), 1u);
    EXPECT_EQ(certificatesOf(identity), 1u);

    // A key without its certificate (an install cut short) is never adopted: it is replaced.
    auto certificates = FileKeychain().certificates(openSystemKeychain(), hashOf(identity));
    ASSERT_TRUE(certificates);
    ASSERT_EQ(FileKeychain().deleteCertificate(certificates->front()), security::errSecSuccess);
    EXPECT_EQ(describe(install(blob)), "replaced");
    EXPECT_EQ(certificatesOf(identity), 1u);
    EXPECT_EQ(describe(release(blob)), "removed");
}

// Every keychain-file call of an install and a release, failed with each errno it can return:
// a failed install leaves no key (and the next one installs, never adopting a stray); a release
// answers removed only when the key is gone and "not there" only when it is.
TEST_F(VPNIdentityInstall, EveryFailedKeychainFileCallLeavesTheTruth) {
    namespace faults = platform::fs::faults;
    const auto& identity = testIdentity(KeyKind::p256);
    const auto blob = blobOf(identity);
    const std::string keychainFile = mac_.hostPath(systemKeychain);
    auto keychainBytes = [&] {
        std::ifstream in(keychainFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto callsOf = [&](auto what) {
        faults::testing::record(true);
        what();
        auto calls = faults::testing::recorded();
        faults::testing::record(false);
        std::vector<faults::Fault> points;
        std::map<std::pair<faults::Call, std::string>, int> seen;
        for (const auto& [call, path] : calls) {
            if (path != systemKeychain && path != "/private/var/db/SystemKey") continue;
            points.push_back({call, path, ++seen[{call, path}], faults::Fault::Action::fail, 0});
        }
        return points;
    };
    const std::string empty = keychainBytes();
    const auto installCalls = callsOf([&] { EXPECT_EQ(describe(install(blob)), "installed"); });
    const std::string installed = keychainBytes();
    const auto releaseCalls = callsOf([&] { EXPECT_EQ(describe(release(blob)), "removed"); });
    ASSERT_FALSE(installCalls.empty());
    ASSERT_FALSE(releaseCalls.empty());
    int tried = 0;
    for (bool installing : {true, false}) {
        for (auto point : installing ? installCalls : releaseCalls) {
            for (int number : faults::errorsOf(point.call)) {
                point.number = number;
                SCOPED_TRACE((installing ? "install: " : "release: ") + faults::planLine(point));
                std::ofstream(keychainFile, std::ios::binary | std::ios::trunc)
                    << (installing ? empty : installed);
                faults::testing::set(point);
                const std::string outcome =
                    installing ? describe(install(blob)) : describe(release(blob));
                faults::testing::set(std::nullopt);
                ++tried;
                const std::size_t keys = keysOf(identity).size();
                if (installing) {
                    if (outcome.starts_with("failure")) {
                        EXPECT_EQ(keys, 0u) << outcome;
                        EXPECT_NE(describe(install(blob)), "alreadyInPlace");
                    } else {
                        EXPECT_EQ(keys, 1u) << outcome;
                        EXPECT_EQ(certificatesOf(identity), 1u) << outcome;
                    }
                } else {
                    if (outcome == "removed" || outcome == "notPresent") {
                        EXPECT_EQ(keys, 0u) << outcome;
                    }
                    if (outcome.starts_with("failure")) {
                        const auto again = describe(release(blob));
                        EXPECT_TRUE(again == "removed" || (keys == 0 && again == "notPresent"))
                            << outcome << " then " << again;
                    }
                }
            }
        }
    }
    EXPECT_GT(tried, 0);
    std::cout << "keychain faults: " << tried << " case(s) at "
              << installCalls.size() + releaseCalls.size() << " keychain-file call(s)\n";
}

}  // namespace
}  // namespace ulvex
