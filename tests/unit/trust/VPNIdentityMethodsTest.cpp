// The protocol methods installVPNIdentity and releaseVPNIdentity on a simulated Mac.
#include <gtest/gtest.h>

#include "IdentityTestSupport.h"
#include "TrustTestSupport.h"

namespace ulvex {
namespace {

using namespace ulvex::testing;
using platform::log::Level;

using VPNIdentityMethods = ServedMac;

TEST_F(VPNIdentityMethods, SizeBoundsAtTheirEdges) {
    const std::string outside = "Identity or passphrase outside the accepted size";
    const auto& identity = testIdentity(KeyKind::p256);
    const std::string longest(1024, 'p');
    struct Case {
        const char* name;
        Bytes blob;
        std::string passphrase;
        std::int64_t value;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"empty identity", {}, "x", -1, outside},
        {"262,145 bytes", Bytes(262145, 0x30), "x", -1, outside},
        {"1,025-byte passphrase", makePKCS12({&identity}, "x"), std::string(1025, 'p'), -1,
         outside},
        // At the bounds the request goes on: to the decoder, and to the keychain.
        {"262,144 bytes", Bytes(262144, 0x30), "x", -1,
         "the identity could not be decoded (-26275)"},
        {"1,024-byte passphrase", makePKCS12({&identity}, longest), longest, 1, std::nullopt},
        // The same identity, in place since the row before.
        {"empty passphrase", makePKCS12({&identity}, ""), "", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        Reply<std::int64_t> reply;
        service_.installVPNIdentity(c.blob, c.passphrase, into(reply));
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(
            logged(Level::Error, "installVPNIdentity: rejected input outside the size bounds"),
            c.message == outside);
    }
    Reply<std::int64_t> reply;
    service_.releaseVPNIdentity(Bytes(262145, 0x30), "x", into(reply));
    EXPECT_EQ(reply.value, -1);
    EXPECT_EQ(reply.message, outside);
    EXPECT_TRUE(logged(Level::Error, "releaseVPNIdentity: rejected input outside the size bounds"));
}

TEST_F(VPNIdentityMethods, RepliesAndLogLines) {
    const std::string secret = "s3cret passphrase";
    const auto& identity = testIdentity(KeyKind::p384);
    const Bytes blob = makePKCS12({&identity}, secret);
    struct Step {
        bool install;
        std::string passphrase;
        std::int64_t value;
        std::optional<std::string> message;
        Level level;
        std::string line;
    };
    const Step steps[] = {
        {true, secret, 1, std::nullopt, Level::Default, "installVPNIdentity: installed"},
        {true, secret, 0, std::nullopt, Level::Default, "installVPNIdentity: alreadyInPlace"},
        {true, "wrong", -1, "the passphrase does not open the identity", Level::Error,
         "installVPNIdentity failed: the passphrase does not open the identity"},
        {false, secret, 0, std::nullopt, Level::Default, "releaseVPNIdentity: removed"},
        {false, secret, 1, std::nullopt, Level::Default, "releaseVPNIdentity: notPresent"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        Reply<std::int64_t> reply;
        if (step.install) {
            service_.installVPNIdentity(blob, step.passphrase, into(reply));
        } else {
            service_.releaseVPNIdentity(blob, step.passphrase, into(reply));
        }
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(reply.value, step.value);
        EXPECT_EQ(reply.message, step.message);
        EXPECT_TRUE(logged(step.level, step.line));
    }
    seedIdentity(identity, accessFor({"*"}));
    Reply<std::int64_t> reply;
    service_.releaseVPNIdentity(blob, secret, into(reply));
    EXPECT_EQ(reply.value, 2);
    EXPECT_TRUE(logged(Level::Default, "releaseVPNIdentity: leftInPlace"));
    for (const auto& message : capture_->messages())
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
}

// The passphrase and the identity the method was handed are wiped before it replies, whatever
// the outcome: the buffers they arrived in are all zeros by the time the reply goes.
TEST_F(VPNIdentityMethods, TheArgumentsAreWipedBeforeTheReply) {
    const std::string secret = "a passphrase long enough to live on the heap";
    const Bytes blob = makePKCS12({&testIdentity(KeyKind::p256)}, secret);
    struct Case {
        const char* what;
        bool install;
        Bytes blob;
        std::string passphrase;
        std::int64_t value;
    };
    const Case cases[] = {
        {"installed", true, blob, secret, 1},
        {"the wrong passphrase", true, blob, "the wrong passphrase, also on the heap", -1},
        {"removed", false, blob, secret, 0},
        {"no identity at all", true, {}, secret, -1},
        {"an identity past the bound", true,
         Bytes(UlvexHelperConstants::maxVPNIdentityBytes + 1, 1), secret, -1},
        {"a passphrase past the bound", false, blob,
         std::string(UlvexHelperConstants::maxVPNIdentityPassphraseBytes + 1, 'p'), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string passphrase = c.passphrase;
        Bytes pkcs12 = c.blob;
        const char* text = passphrase.data();
        const std::size_t textSize = passphrase.size();
        const std::uint8_t* bytes = pkcs12.data();
        const std::size_t bytesSize = pkcs12.size();
        int replies = 0;
        auto reply = [&](std::int64_t value, std::optional<std::string>) {
            ++replies;
            EXPECT_EQ(value, c.value);
            // The method still owns the buffers, moved in whole: read them where they are.
            EXPECT_EQ(std::string(text, textSize), std::string(textSize, '\0'));
            if (bytesSize != 0) {
                EXPECT_EQ(Bytes(bytes, bytes + bytesSize), Bytes(bytesSize, 0));
            }
        };
        if (c.install) {
            service_.installVPNIdentity(std::move(pkcs12), std::move(passphrase), reply);
        } else {
            service_.releaseVPNIdentity(std::move(pkcs12), std::move(passphrase), reply);
        }
        EXPECT_EQ(replies, 1);
    }
}

}  // namespace
}  // namespace ulvex
