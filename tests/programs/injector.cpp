// What a user's own program tries against the client, in the admission tests.
//   injector inject CLIENT ARG...  starts CLIENT as its child, echoes its first line (the
//       admission-client's "greeted ..."), then tries to reach into it and prints one line per
//       way: "NAME ok" or "NAME ERRNO" for ptrace, process_vm_writev, pidfd_getfd (of the
//       descriptor the first line names) and /proc/PID/mem.
//   injector trace CLIENT ARG...   starts CLIENT under its own trace (PTRACE_TRACEME), detaches
//       once CLIENT's image has been loaded, before it connects, and echoes its first line.
//   injector trace-attached CLIENT ARG...  the same, staying attached.
// Each ends the child by closing its standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

Child start(char** command, bool traced) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
        ::execv(command[0], command);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
}

std::string firstLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

std::string outcome(bool ok) {
    return ok ? "ok" : std::string(strerrorname_np(errno));
}

// A writable address of the child when its maps can be read, else any: the permission check
// comes before the address is looked at.
unsigned long writableAddress(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        if (permissions.rfind("rw", 0) == 0) return std::stoul(range, nullptr, 16);
    }
    return 0x10000;
}

void inject(const Child& child, int descriptor) {
    char byte = 0;
    unsigned long address = writableAddress(child.pid);
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(address), 1};
    // Reads the byte first and writes it back, so a child that lets us in is left as it was.
    bool wrote = ::process_vm_readv(child.pid, &local, 1, &remote, 1, 0) == 1 &&
                 ::process_vm_writev(child.pid, &local, 1, &remote, 1, 0) == 1;
    std::cout << "process_vm_writev " << outcome(wrote) << "\n";

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    int taken = pidfd < 0 ? -1
                          : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd,
                                                       descriptor < 0 ? 0 : descriptor, 0));
    std::cout << "pidfd_getfd " << outcome(taken >= 0) << "\n";

    int mem = ::open(("/proc/" + std::to_string(child.pid) + "/mem").c_str(), O_RDWR);
    std::cout << "mem " << outcome(mem >= 0) << "\n";

    bool attached = ::ptrace(PTRACE_ATTACH, child.pid, nullptr, nullptr) == 0;
    std::cout << "ptrace " << outcome(attached) << "\n";
    if (attached) {
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::ptrace(PTRACE_DETACH, child.pid, nullptr, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: injector inject|trace CLIENT [ARG...]\n";
        return 2;
    }
    std::string mode = argv[1];
    bool traced = mode == "trace" || mode == "trace-attached";
    Child child = start(argv + 2, traced);
    if (child.pid < 0) return 1;
    if (traced) {
        // Stopped at its exec: its image is in place and it has not run yet.
        int status = 0;
        if (::waitpid(child.pid, &status, 0) != child.pid || !WIFSTOPPED(status)) return 1;
        ::ptrace(mode == "trace" ? PTRACE_DETACH : PTRACE_CONT, child.pid, nullptr, nullptr);
    }
    std::string line = firstLine(child.output);
    std::cout << line << std::endl;
    if (!traced) {
        auto at = line.rfind(" fd ");
        inject(child, at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4));
    }
    std::cout.flush();
    ::close(child.input);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return 0;
}
