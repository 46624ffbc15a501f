#include "platform/terminal.h"

#include <unistd.h>

namespace ulvex::platform::terminal {

bool standardInputIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace ulvex::platform::terminal
