#pragma once

#include <string>

namespace ulvex::testing {

// Where the test suite's own child programs are built.
inline std::string testProgram(const std::string& name) {
    return std::string(ULVEX_TEST_PROGRAMS_DIR) + "/ulvex-test-" + name;
}

inline std::string buildPath(const std::string& relative) {
    return std::string(ULVEX_BUILD_DIR) + "/" + relative;
}

}  // namespace ulvex::testing
