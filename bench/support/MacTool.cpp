#include "support/MacTool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/Launch.h"

namespace ulvex::bench {
namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

// ROOT + macPath and the arguments.
std::vector<std::string> command(const std::string& root, const std::string& macPath,
                                 const std::vector<std::string>& arguments) {
    std::vector<std::string> words{root + macPath};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace

int runMacTool(const std::string& root, const std::string& macPath,
               const std::vector<std::string>& arguments, const std::optional<std::string>& input,
               std::string* output) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((input && pipe2(in, O_CLOEXEC) != 0) || (output && pipe2(out, O_CLOEXEC) != 0)) {
        for (int end : {in[0], in[1]})
            if (end >= 0) close(end);
        return -1;
    }
    testing::LaunchSpec spec{.command = command(root, macPath, arguments)};
    if (input) spec.stdinFd = in[0];
    spec.stdoutFd = output ? out[1] : testing::discardedStream;
    spec.stderrFd = output ? out[1] : testing::discardedStream;
    const pid_t pid = testing::launch(spec);
    if (input) {
        close(in[0]);
        if (pid >= 0) writeAll(in[1], *input);
        close(in[1]);
    }
    if (output) {
        close(out[1]);
        char buffer[4096];
        for (ssize_t n; pid >= 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;)
            output->append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
    }
    return testing::waitToEnd(pid);
}

int runMacToolWithin(const std::string& root, const std::string& macPath,
                     const std::vector<std::string>& arguments, double seconds) {
    const pid_t pid = testing::launch({.command = command(root, macPath, arguments),
                                       .stdoutFd = testing::discardedStream,
                                       .stderrFd = testing::discardedStream});
    if (pid < 0) return -1;
    const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(seconds));
    if (auto code = testing::waitWithin(pid, within)) return *code;
    kill(pid, SIGKILL);
    testing::waitToEnd(pid);
    return 124;
}

}  // namespace ulvex::bench
