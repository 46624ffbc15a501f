// A client for the admission tests, signed and installed by the test as the product's own (or
// left as a user's copy): it opens COUNT connections to the helper of ROOT and, on each one it
// was greeted on, does MODE:
//   idle  nothing;  half  sends half a frame;  nils  sends one 512 KiB frame of 512 000 nils.
// It prints "greeted G refused R fd F" (F: the descriptor of the first greeted connection, or
// -1), then for half and nils "closed C" once the helper has closed C of them (waiting at most
// 10 s), and stays until its standard input closes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/xpc_client.h"
#include "service/UlvexHelperConstants.h"

namespace {

using ulvex::platform::xpc::RemoteConnection;

std::string bigEndian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

bool closedBy(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: admission-client ROOT idle|half|nils [COUNT]\n";
        return 2;
    }
    if (auto set = ulvex::platform::paths::setSystemRoot(argv[1]); !set) {
        std::cerr << set.error().message << "\n";
        return 2;
    }
    std::string mode = argv[2];
    int count = argc > 3 ? std::atoi(argv[3]) : 1;
    std::vector<std::unique_ptr<RemoteConnection>> greeted;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        auto connected = RemoteConnection::connect(ulvex::UlvexHelperConstants::machServiceName);
        auto* connection = connected ? &*connected : nullptr;
        if (connection == nullptr || (*connection)->awaitGreeting(std::chrono::seconds(10))) {
            ++refused;
            continue;
        }
        greeted.push_back(std::move(*connection));
    }
    std::cout << "greeted " << greeted.size() << " refused " << refused << " fd "
              << (greeted.empty() ? -1 : greeted.front()->descriptor()) << std::endl;

    std::string attack;
    if (mode == "half") attack = bigEndian(100) + "0123456789";
    // One list announcing 512 000 items, and the items: 5 + 512 000 bytes, within a frame.
    if (mode == "nils")
        attack = bigEndian(5 + 512000) + "\xdd" + bigEndian(512000) + std::string(512000, '\xc0');
    if (!attack.empty()) {
        for (auto& connection : greeted)
            // A send the helper cut short shows as the connection closing, counted below.
            static_cast<void>(connection->sendRaw(attack));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int closed = 0;
        for (auto& connection : greeted)
            if (closedBy(connection->descriptor(), deadline)) ++closed;
        std::cout << "closed " << closed << std::endl;
    }
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
