// The helper's listener, delegate and protocol interface over the real socket, run inside the
// test process. Peers are admitted by image here; code-signature admission is AdmissionTest's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "E2ESupport.h"
#include "UlvexClient.h"
#include "platform/xpc_client.h"
#include "service/HelperService.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::e2e {
namespace {

using platform::xpc::Bytes;
using platform::xpc::Call;
using platform::xpc::List;
using platform::xpc::RemoteConnection;
using platform::xpc::Value;

std::unique_ptr<RemoteConnection> connectRaw() {
    auto connected = RemoteConnection::connect(UlvexHelperConstants::machServiceName);
    if (!connected) {
        ADD_FAILURE() << connected.error().message;
        return nullptr;
    }
    return std::move(*connected);
}

client::Outcome ping(RemoteConnection& connection) {
    auto result = connection.call("pingWithReply:", {}, std::chrono::seconds(10));
    if (auto* values = std::get_if<List>(&result))
        return client::Outcome{client::Outcome::Kind::reply, *values, {}};
    if (auto* invalid = std::get_if<platform::xpc::Invalidated>(&result))
        return client::Outcome{client::Outcome::Kind::invalidated, {}, invalid->reason};
    return client::Outcome{client::Outcome::Kind::noReply, {}, {}};
}

std::string header(std::uint32_t length) {
    return {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

TEST(Service, BadMessagesInvalidateOnlyTheirConnectionAndRunNothing) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    InProcessService service(mac, admitAnyPeer());
    auto bystander = connectRaw();
    ASSERT_TRUE(bystander);
    ASSERT_TRUE(ping(*bystander).replied());

    struct Case {
        const char* name;
        std::function<void(RemoteConnection&)> send;
        const char* logged;
    };
    const auto raw = [](std::string bytes) {
        return [bytes](RemoteConnection& c) { ASSERT_FALSE(c.sendRaw(bytes)); };
    };
    const auto call = [](Call message, bool keepNonce) {
        return [message, keepNonce](RemoteConnection& c) mutable {
            if (keepNonce) message.nonce = c.nonce();
            ASSERT_FALSE(c.sendRaw(platform::xpc::encodeCall(message)));
        };
    };
    const Case cases[] = {
        {"malformed MessagePack", raw(header(3) + "\xc1\xc1\xc1"), "malformed MessagePack"},
        {"oversized frame", raw(header(platform::xpc::maxClientFrameBytes + 1)),
         "frame of 524289 bytes is over the limit"},
        {"wrong nonce", call(Call{Bytes(16, 0), 1, "pingWithReply:", {}}, false),
         "call without the connection's nonce"},
        {"no nonce",
         raw(platform::xpc::encodeFrame({Value("call"), Value(), Value(std::int64_t{1}),
                                         Value("pingWithReply:"), Value(List{})})),
         "call without a nonce"},
        {"unknown selector", call(Call{{}, 1, "spawnShellWithReply:", {}}, true),
         "selector spawnShellWithReply: is not offered by the exported interface"},
        {"wrong arguments", call(Call{{}, 1, "pingWithReply:", {Value("extra")}}, true),
         "pingWithReply: takes 0 argument(s), not 1"},
        {"not a call",
         [](RemoteConnection& c) {
             ASSERT_FALSE(c.sendRaw(platform::xpc::encodeGreeting(c.nonce())));
         },
         "not a call"},
        {"descriptor passed along",
         [](RemoteConnection& c) {
             std::string frame =
                 platform::xpc::encodeCall(Call{c.nonce(), 1, "pingWithReply:", {}});
             iovec io{frame.data(), frame.size()};
             alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
             msghdr message{};
             message.msg_iov = &io;
             message.msg_iovlen = 1;
             message.msg_control = control;
             message.msg_controllen = sizeof(control);
             cmsghdr* c0 = CMSG_FIRSTHDR(&message);
             c0->cmsg_level = SOL_SOCKET;
             c0->cmsg_type = SCM_RIGHTS;
             c0->cmsg_len = CMSG_LEN(sizeof(int));
             int passed = 0;  // our standard input
             std::memcpy(CMSG_DATA(c0), &passed, sizeof(int));
             ASSERT_EQ(::sendmsg(c.descriptor(), &message, MSG_NOSIGNAL),
                       static_cast<ssize_t>(frame.size()));
         },
         "descriptors passed on the connection"},
    };
    int runs = service.interface().runs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto victim = connectRaw();
        ASSERT_TRUE(victim);
        ASSERT_FALSE(victim->awaitGreeting(std::chrono::seconds(10)));
        c.send(*victim);
        auto after = ping(*victim);
        EXPECT_EQ(after.kind, client::Outcome::Kind::invalidated);
        EXPECT_TRUE(service.waitForLog(c.logged));
        EXPECT_EQ(service.interface().runs(), runs);
        auto still = ping(*bystander);
        ASSERT_TRUE(still.replied());
        EXPECT_EQ(still.values, List{Value("ULVEX Helper 2.10.0")});
        runs = service.interface().runs();
    }
    // Each bad connection: accepted, then invalidated, through the delegate's handlers.
    EXPECT_TRUE(service.waitForLog("Connection invalidated", std::size(cases)));
}

TEST(Service, PipelinedCallsAreAnsweredInOrder) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    InProcessService service(mac, admitAnyPeer());
    auto connection = connectRaw();
    ASSERT_TRUE(connection);
    ASSERT_FALSE(connection->awaitGreeting(std::chrono::seconds(10)));
    std::string burst;
    for (std::int64_t serial = 10; serial < 20; ++serial)
        burst += platform::xpc::encodeCall(Call{connection->nonce(), serial, "pingWithReply:", {}});
    ASSERT_FALSE(connection->sendRaw(burst));
    // The serials of the replies, read straight off the socket.
    platform::xpc::FrameReader reader(platform::xpc::maxServiceFrameBytes);
    std::vector<std::int64_t> serials;
    ASSERT_TRUE(eventually([&] {
        char buffer[4096];
        ssize_t n = ::recv(connection->descriptor(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        for (auto next = reader.next(); std::holds_alternative<std::string>(next);
             next = reader.next()) {
            auto items = platform::xpc::decodePayload(std::get<std::string>(next)).value();
            serials.push_back(platform::xpc::parseReply(items).value().serial);
        }
        return serials.size() == 10;
    }));
    for (std::size_t i = 0; i < serials.size(); ++i)
        EXPECT_EQ(serials[i], 10 + std::int64_t(i));
}

TEST(Service, TwoClientsAtOnceEachGetTheirOwnPeerUID) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    // User 501 must reach the socket: the directories above it are the test's own.
    ASSERT_TRUE(mac.openToSecondAccounts());
    InProcessService service(mac, admitAnyPeer());

    auto rootClient = client::HelperClient::connect();
    ASSERT_TRUE(rootClient) << rootClient.error().reason;
    auto& first = *rootClient;
    ASSERT_TRUE(first.ping().replied());

    std::string ctl = installCtl(mac, "ulvexctl");
    auto asUser = runCtl(mac, ctl, {"ping"}, {}, 501);
    EXPECT_EQ(asUser.code, 0) << asUser.err;
    EXPECT_EQ(asUser.out, "ULVEX Helper 2.10.0\n");
    ASSERT_TRUE(first.ping().replied());

    auto objects = service.exportedObjects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_NE(objects[0], objects[1]);
    EXPECT_EQ(std::static_pointer_cast<HelperService>(objects[0])->peerUID, 0u);
    EXPECT_EQ(std::static_pointer_cast<HelperService>(objects[1])->peerUID, 501u);
    EXPECT_EQ(std::static_pointer_cast<HelperService>(objects[1])->log.category(), "Service");
}

TEST(Service, ConnectionsBeyondTheLimitAreRefusedUntilOneCloses) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    InProcessService service(mac, admitAnyPeer());
    std::vector<std::unique_ptr<RemoteConnection>> open;
    for (int i = 0; i < platform::xpc::maxConnections; ++i) {
        open.push_back(connectRaw());
        ASSERT_TRUE(open.back());
        ASSERT_FALSE(open.back()->awaitGreeting(std::chrono::seconds(10))) << i;
    }
    auto refused = connectRaw();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->awaitGreeting(std::chrono::seconds(10)));
    EXPECT_TRUE(service.waitForLog("64 connections open"));

    open.pop_back();
    ASSERT_TRUE(eventually(
        [&] { return service.listener().openConnections() < platform::xpc::maxConnections; }));
    auto next = connectRaw();
    ASSERT_TRUE(next);
    EXPECT_TRUE(ping(*next).replied());
}

// A process about to end takes no new call: a client that connects now is not accepted (it waits
// in the service for the next process), and one already connected is cut off at its next call,
// which never runs.
TEST(Service, OnceItStopsTakingCallsNewOnesAreLeftToTheNextProcess) {
    testing::SimulatedMac mac;
    ASSERT_TRUE(mac.ready());
    InProcessService service(mac, admitAnyPeer());
    auto open = connectRaw();
    ASSERT_TRUE(open);
    ASSERT_TRUE(ping(*open).replied());
    const int runs = service.interface().runs();
    const int connections = service.listener().openConnections();

    service.listener().stopTakingCalls();
    EXPECT_TRUE(service.listener().waitUntilIdle(std::chrono::seconds(1)));
    auto late = connectRaw();
    ASSERT_TRUE(late) << "the socket stays, for the next process";
    EXPECT_TRUE(late->awaitGreeting(std::chrono::milliseconds(300))) << "not accepted";
    EXPECT_EQ(service.listener().openConnections(), connections);
    EXPECT_EQ(ping(*open).kind, client::Outcome::Kind::invalidated);
    EXPECT_TRUE(service.waitForLog("the helper is ending and takes no new call"));
    EXPECT_EQ(service.interface().runs(), runs);
}

}  // namespace
}  // namespace ulvex::e2e
