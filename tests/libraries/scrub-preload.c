/* What an attacker preloads into the client in the admission tests: once loaded it leaves a
 * marker file (ULVEX_TEST_PRELOAD_MARKER) and renames LD_PRELOAD in the process's own
 * environment block, so nothing that reads the environment from outside can see it. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

__attribute__((constructor)) static void scrub(void) {
    const char* marker = getenv("ULVEX_TEST_PRELOAD_MARKER");
    if (marker != NULL) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    for (char** entry = environ; *entry != NULL; ++entry)
        if (strncmp(*entry, "LD_PRELOAD=", 11) == 0) (*entry)[0] = 'X';
}
