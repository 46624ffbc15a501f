// A process that holds the client group connects, puts the connection on a standard stream and
// execs the installed client: the client refuses to run, so none of its calls is heard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "E2ESupport.h"
#include "platform/paths.h"
#include "platform/xpc.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::e2e {
namespace {

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mac_.ready());
        ASSERT_TRUE(fake_.ready());
        if (auto why = whyNoClientGroup(mac_)) GTEST_SKIP() << *why;
        ctl_ = installCtl(mac_, "ulvexctl");
        ASSERT_EQ(mac_.sim("sign", {ctl_}).code, 0);
        service_.emplace(mac_, platform::xpc::codesignPeerVerifier());
    }

    // Connects as the client group, with the connection as standard stream `stream`, and execs
    // the installed client; its exit status and standard error.
    std::pair<int, std::string> relay(int stream, const std::vector<std::string>& arguments) {
        std::string path = platform::paths::map(
            platform::xpc::Listener::socketPath(UlvexHelperConstants::machServiceName));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const std::string errPath =
            std::filesystem::path(mac_.root()).parent_path().string() + "/relay.err";
        std::filesystem::remove(errPath);
        std::vector<std::string> words{ctl_};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const gid_t clientGroup = UlvexHelperConstants::clientGroupID;
        pid_t child = ::fork();
        if (child == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || err < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(clientGroup, clientGroup, clientGroup) != 0)
                ::_exit(126);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(125);
            if (stream != 2) ::dup2(err, 2);
            ::dup2(fd, stream);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int code = waitProgram(child, std::chrono::seconds(30)).value_or(-1);
        return {code, readFile(errPath)};
    }

    testing::SimulatedMac mac_;
    testing::SimulatedMac fake_;  // where the relay would point the client
    std::string ctl_;
    std::optional<InProcessService> service_;
};

TEST_F(Relay, TheInstalledClientRefusesToRunOnTheServicesConnection) {
    // Pointed at another system root, or not: stdout, stdin or stderr the connection.
    struct Case {
        int stream;
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {1, {"--system-root", fake_.root(), "wifi", "known-networks"}, "is a connection to the "},
        {1, {"wifi", "known-networks"}, "standard output is a connection to the helper's service"},
        {0, {"ping"}, "standard input is a connection to the helper's service"},
        {2, {"ping"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " on " + std::to_string(c.stream));
        auto [code, err] = relay(c.stream, c.arguments);
        EXPECT_EQ(code, 2) << err;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    EXPECT_EQ(service_->interface().runs(), 0) << "no call was heard";
}

// Its root is the one it lives in: another is refused, and the one it names is kept.
TEST_F(Relay, TheInstalledClientTalksOnlyToItsOwnSystem) {
    auto other = runAs(mac_, ctl_, {"--system-root", fake_.root(), "ping"}, std::nullopt);
    EXPECT_EQ(other.code, 2);
    EXPECT_NE(other.err.find("--system-root " + fake_.root() + " is refused"), std::string::npos)
        << other.err;
    auto own = runAs(mac_, ctl_, {"ping"}, std::nullopt, {"ULVEX_SYSTEM_ROOT=" + fake_.root()});
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_EQ(own.out, "ULVEX Helper 2.10.0\n");
    EXPECT_NE(own.err.find("ULVEX_SYSTEM_ROOT is ignored"), std::string::npos) << own.err;
    EXPECT_EQ(service_->interface().runs(), 1);
}

}  // namespace
}  // namespace ulvex::e2e
