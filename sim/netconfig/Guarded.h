#pragma once

#include <exception>
#include <iostream>
#include <string>

namespace ulvex::sim::sc {

// Runs a tool's or command's body; a record edited into a shape the body does not expect ends it
// with "NAME: what went wrong" on the tool's error stream (stderr unless given) and status 1
// instead of an abort.
template <typename Body>
[[nodiscard]] int guarded(const std::string& name, Body body, std::ostream& errors = std::cerr) {
    try {
        return body();
    } catch (const std::exception& e) {
        errors << name << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace ulvex::sim::sc
