#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Argument checks whose refusal texts are fixed: absent means accepted.
namespace ulvex::netconfig {

[[nodiscard]] std::optional<std::string> validateServiceOrderList(
    const std::vector<std::string>& names);

[[nodiscard]] std::optional<std::string> rejectionForInterfaceMTU(std::int64_t mtu,
                                                                  std::int64_t deviceMin,
                                                                  std::int64_t deviceMax);

}  // namespace ulvex::netconfig
