#pragma once

#include <string_view>

// The rule every subsystem checks a BSD interface name by before it reaches a tool's command line.
namespace ulvex::service {

// A letter, then letters and digits only, 1 to 15 bytes (the kernel's IFNAMSIZ less its NUL).
bool isValidInterfaceName(std::string_view text);

}  // namespace ulvex::service
