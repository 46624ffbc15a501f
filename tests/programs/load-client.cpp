// A client for the load test, signed and installed by the test as the product's own.
//   load-client ROOT CLIENTS REQUESTS FIRST   CLIENTS connections to the helper of ROOT, each
//                                             making REQUESTS calls of mixed methods in turn
//   load-client ROOT quiet REQUESTS           one connection: REQUESTS pings, then as many
//                                             status queries
// Every call carries a serial number of its own (FIRST + 1 000 000 x the connection's index
// onward), so that a reply lost, doubled, or meant for another call or connection is told
// apart; a reply must also have the shape of its method's. It prints one JSON object: the
// counts, the first problems seen and each call's round trip in microseconds by kind.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "UlvexClient.h"
#include "platform/paths.h"
#include "platform/xpc_client.h"
#include "platform/xpc_wire.h"
#include "protocol/UlvexHelperProtocol.h"
#include "service/UlvexHelperConstants.h"

namespace {

namespace xpc = ulvex::platform::xpc;
using ulvex::protocol::Selector;
using Clock = std::chrono::steady_clock;

struct Request {
    const char* kind;
    Selector selector;
    xpc::List arguments;
};

const xpc::List isolate{
    true, "en0",       "192.168.1.1", "192.168.1.0/24", xpc::List{"192.168.1.2"},
    "",   xpc::List{}, xpc::List{}};
const xpc::List unisolate{false, "", "", "", xpc::List{}, "", xpc::List{}, xpc::List{}};

// Status queries for the most part, beside the requests that change pf and take its lock.
Request mixed(std::mt19937& random) {
    const int roll = static_cast<int>(random() % 1000);
    if (roll < 600) return {"status", Selector::readHardKillStatus, {}};
    if (roll < 800) return {"residue", Selector::readHardKillResidueWithToken, {}};
    if (roll < 980) return {"ping", Selector::ping, {}};
    if (roll < 985) return {"change", Selector::setHardKill, {true}};
    if (roll < 990) return {"change", Selector::setHardKill, {false}};
    if (roll < 995) return {"change", Selector::setLANIsolation, isolate};
    return {"change", Selector::setLANIsolation, unisolate};
}

struct Tally {
    std::mutex mutex;
    long sent = 0, replied = 0, lost = 0, doubled = 0, crossed = 0, busy = 0;
    std::vector<std::string> problems;
    std::map<std::string, std::vector<long>> micros;

    void problem(const std::string& what) {
        if (problems.size() < 20) problems.push_back(what);
    }
};

// One connection's calls, one at a time.
class Caller {
  public:
    Caller(Tally& tally, std::int64_t firstSerial) : tally_(tally), serial_(firstSerial) {}

    bool connect() {
        auto connected =
            xpc::RemoteConnection::connect(ulvex::UlvexHelperConstants::machServiceName);
        if (!connected) return refused(connected.error().message);
        connection_ = std::move(*connected);
        if (auto invalid = connection_->awaitGreeting(std::chrono::seconds(30)))
            return refused(invalid->reason);
        return true;
    }

    void call(const Request& request) {
        const auto& method = ulvex::protocol::describe(request.selector);
        const std::int64_t serial = serial_++;
        const auto began = Clock::now();
        const auto deadline =
            began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        ulvex::client::replyBudget(method, request.arguments)));
        {
            std::lock_guard lock(tally_.mutex);
            ++tally_.sent;
        }
        if (connection_->sendRaw(xpc::encodeCall(
                {connection_->nonce(), serial, std::string(method.name), request.arguments}))) {
            lose(serial, "the connection broke on sending");
            return;
        }
        for (;;) {
            auto reply = next(deadline);
            if (!reply) {
                lose(serial, std::string("no reply to ") + std::string(method.name));
                return;
            }
            if (reply->serial != serial) {
                stray(*reply);
                continue;
            }
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
            answered_.insert(serial);
            std::lock_guard lock(tally_.mutex);
            ++tally_.replied;
            if (auto fits = ulvex::client::checkReply(method, reply->values); !fits) {
                ++tally_.crossed;
                tally_.problem(std::string(method.name) +
                               " answered with another's reply: " + fits.error().reason);
            }
            const auto* message =
                reply->values.size() > 1 ? reply->values[1].get<std::string>() : nullptr;
            if (message != nullptr && message->starts_with("pf is busy")) ++tally_.busy;
            tally_.micros[request.kind].push_back(static_cast<long>(micros.count()));
            return;
        }
    }

    // Whatever arrives after the last reply is a reply too many.
    void drain(std::chrono::milliseconds quiet) {
        while (connection_) {
            auto reply = next(Clock::now() + quiet);
            if (!reply) return;
            stray(*reply);
        }
    }

  private:
    bool refused(const std::string& why) {
        std::lock_guard lock(tally_.mutex);
        tally_.problem("not admitted: " + why);
        return false;
    }

    void lose(std::int64_t serial, const std::string& why) {
        lost_.insert(serial);
        std::lock_guard lock(tally_.mutex);
        ++tally_.lost;
        tally_.problem(why + " (serial " + std::to_string(serial) + ")");
    }

    void stray(const xpc::ReplyMessage& reply) {
        std::lock_guard lock(tally_.mutex);
        if (answered_.count(reply.serial) != 0) {
            ++tally_.doubled;
            tally_.problem("a second reply to serial " + std::to_string(reply.serial));
        } else if (lost_.count(reply.serial) != 0) {
            tally_.problem("a late reply to serial " + std::to_string(reply.serial));
        } else {
            ++tally_.crossed;
            tally_.problem("a reply to serial " + std::to_string(reply.serial) +
                           ", never sent on this connection");
        }
    }

    // The next reply frame before the deadline; absent when none came or the connection ended.
    std::optional<xpc::ReplyMessage> next(Clock::time_point deadline) {
        for (;;) {
            auto frame = reader_.next();
            if (auto* payload = std::get_if<std::string>(&frame)) {
                auto items = xpc::decodePayload(*payload);
                if (items) {
                    auto reply = xpc::parseReply(*items);
                    if (reply) return *reply;
                }
                return broken("the helper sent a frame that is no reply");
            }
            if (std::holds_alternative<xpc::FrameReader::Oversized>(frame))
                return broken("the helper sent an oversized frame");
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd wait{connection_->descriptor(), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            ssize_t n = ::recv(connection_->descriptor(), buffer, sizeof(buffer), 0);
            if (n <= 0) return broken("the helper closed the connection");
            reader_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    std::optional<xpc::ReplyMessage> broken(const std::string& why) {
        {
            std::lock_guard lock(tally_.mutex);
            tally_.problem(why);
        }
        connection_.reset();
        return std::nullopt;
    }

  public:
    bool connected() const { return connection_ != nullptr; }

  private:
    Tally& tally_;
    std::int64_t serial_;
    std::unique_ptr<xpc::RemoteConnection> connection_;
    xpc::FrameReader reader_{xpc::maxServiceFrameBytes};
    std::set<std::int64_t> answered_;
    std::set<std::int64_t> lost_;
};

void runCalls(Tally& tally, std::int64_t firstSerial, int count,
              const std::function<Request(int)>& request) {
    Caller caller(tally, firstSerial);
    if (!caller.connect()) {
        std::lock_guard lock(tally.mutex);
        tally.sent += count;
        tally.lost += count;
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (!caller.connected()) {
            std::lock_guard lock(tally.mutex);
            tally.sent += count - i;
            tally.lost += count - i;
            return;
        }
        caller.call(request(i));
    }
    caller.drain(std::chrono::milliseconds(200));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: load-client ROOT CLIENTS REQUESTS FIRST | ROOT quiet REQUESTS\n";
        return 2;
    }
    if (auto set = ulvex::platform::paths::setSystemRoot(argv[1]); !set) {
        std::cerr << set.error().message << "\n";
        return 2;
    }
    const bool quiet = std::string(argv[2]) == "quiet";
    const int requests = std::atoi(argv[3]);
    Tally tally;
    const auto began = Clock::now();
    if (quiet) {
        runCalls(tally, 1, 2 * requests, [&](int i) {
            return i < requests ? Request{"ping", Selector::ping, {}}
                                : Request{"status", Selector::readHardKillStatus, {}};
        });
    } else {
        const int clients = std::atoi(argv[2]);
        const std::int64_t first = argc > 4 ? std::atoll(argv[4]) : 1;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                const std::int64_t serial = first + 1'000'000LL * c;
                std::mt19937 random(static_cast<std::uint32_t>(serial));
                runCalls(tally, serial, requests, [&](int) { return mixed(random); });
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    nlohmann::json out{
        {"sent", tally.sent},         {"replied", tally.replied}, {"lost", tally.lost},
        {"doubled", tally.doubled},   {"crossed", tally.crossed}, {"busy", tally.busy},
        {"problems", tally.problems}, {"micros", tally.micros},   {"seconds", seconds}};
    std::cout << out.dump() << "\n";
    return 0;
}
