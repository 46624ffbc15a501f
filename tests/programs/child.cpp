// A child for the process tests. Each argument is one step, done in order:
//   out:TEXT  err:TEXT     write TEXT to standard output / error
//   hexout:HEX             write raw bytes to standard output
//   outfill:N  errfill:N   write N bytes to standard output / error
//   cat                    copy standard input to standard output
//   fds                    print the open descriptors ("0 1 2"), taken from /proc/self/fd
//   argv0                  print argv[0]
//   session:PATH           write "PID SID" to the file PATH
//   fdsto:PATH             write the open descriptors to the file PATH
//   ignore-term            ignore SIGTERM from now on
//   sleep:MS               sleep
//   hold:MS                fork a descendant that keeps standard output open for MS, closes
//                          its standard error, and then ends
//   holdwrite:MS:PATH      the same, but the descendant then writes to standard output and
//                          records in the file PATH whether the write went through ("written")
//   raise:N                end through signal N
//   exit:N                 end with status N (default 0 after the last step)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    std::set<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.insert(fd);
    }
    ::closedir(dir);
    std::string listing;
    for (int fd : fds)
        listing += (listing.empty() ? "" : " ") + std::to_string(fd);
    return listing;
}

void sleepMillis(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        auto colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "out") {
            writeAll(1, value);
        } else if (verb == "outfill" || verb == "errfill") {
            writeAll(verb == "outfill" ? 1 : 2, std::string(std::stoul(value), 'x'));
        } else if (verb == "err") {
            writeAll(2, value);
        } else if (verb == "hexout") {
            std::string bytes;
            for (size_t j = 0; j + 1 < value.size(); j += 2)
                bytes += static_cast<char>(std::stoi(value.substr(j, 2), nullptr, 16));
            writeAll(1, bytes);
        } else if (verb == "cat") {
            char buffer[65536];
            for (;;) {
                ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n <= 0) break;
                writeAll(1, std::string(buffer, static_cast<size_t>(n)));
            }
        } else if (verb == "fds") {
            writeAll(1, openDescriptors());
        } else if (verb == "argv0") {
            writeAll(1, argv[0]);
        } else if (verb == "session" || verb == "fdsto") {
            // Read before the file is opened, which takes a descriptor of its own.
            std::string line = verb == "fdsto"
                                   ? openDescriptors()
                                   : std::to_string(::getpid()) + " " + std::to_string(::getsid(0));
            std::string temporary = value + ".tmp";
            if (FILE* file = std::fopen(temporary.c_str(), "w")) {
                std::fputs(line.c_str(), file);
                std::fclose(file);
                std::rename(temporary.c_str(), value.c_str());
            }
        } else if (verb == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (verb == "sleep") {
            sleepMillis(std::atol(value.c_str()));
        } else if (verb == "hold") {
            if (::fork() == 0) {
                ::close(2);
                sleepMillis(std::atol(value.c_str()));
                ::_exit(0);
            }
        } else if (verb == "holdwrite") {
            auto split = value.find(':');
            const std::string record = value.substr(split + 1);
            if (::fork() == 0) {
                ::close(2);
                ::signal(SIGPIPE, SIG_IGN);
                sleepMillis(std::atol(value.substr(0, split).c_str()));
                const bool written = ::write(1, "late", 4) == 4;
                if (FILE* file = std::fopen(record.c_str(), "w")) {
                    std::fputs(written ? "written" : "refused", file);
                    std::fclose(file);
                }
                ::_exit(0);
            }
        } else if (verb == "raise") {
            ::signal(std::atoi(value.c_str()), SIG_DFL);
            ::raise(std::atoi(value.c_str()));
        } else if (verb == "exit") {
            return std::atoi(value.c_str());
        } else {
            writeAll(2, "child: unknown step " + step + "\n");
            return 99;
        }
    }
    return 0;
}
