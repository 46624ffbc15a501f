// A stand-in for the signed application in admission tests: it says "ready" once it runs, stays
// alive until its standard input closes, and on a line "exec PATH" replaces its image with PATH;
// on "dumpable" it lets processes of its user trace it again and says "ready".
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <string>

int main() {
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("exec ", 0) == 0) {
            std::string path = line.substr(5);
            char* const arguments[] = {path.data(), nullptr};
            execv(path.c_str(), arguments);
            return 127;
        }
        if (line == "dumpable") {
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            std::cout << "ready" << std::endl;
        }
    }
    return 0;
}
