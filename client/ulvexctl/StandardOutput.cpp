#include "StandardOutput.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace ulvex::ctl {
namespace {

bool closedAtStart = false;

// What standard output is when it was closed: every write fails.
class Closed : public std::streambuf {
  protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

}  // namespace

void noteStandardOutput() {
    closedAtStart = ::fcntl(1, F_GETFD) < 0 && errno == EBADF;
    if (closedAtStart) {
        static Closed closed;
        std::cout.rdbuf(&closed);
    }
}

int finishStandardOutput(int status) {
    int error = 0;
    // The stream's flush is the C library's: its errno is the failure's.
    errno = 0;
    std::cout.flush();
    if (closedAtStart) {
        if (std::cout.bad()) error = EBADF;
    } else if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.bad()) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0) return status;
    std::cerr << "ulvexctl: write error: " << std::strerror(error) << "\n";
    return status == 0 ? 1 : status;
}

}  // namespace ulvex::ctl
