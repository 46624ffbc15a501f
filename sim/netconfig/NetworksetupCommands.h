#pragma once

#include <functional>
#include <string>
#include <vector>

// networksetup commands kept in files of their own (the Wi-Fi ones), which name a device or a
// hardware port rather than a service. Each takes the simulated Mac's root and the arguments
// after the command's name, prints what the tool prints and returns its exit status.
namespace ulvex::sim::sc {

using NetworksetupCommand =
    std::function<int(const std::string& root, const std::vector<std::string>& arguments)>;

struct NetworksetupCommandRegistration {
    // `name` in lower case, as the tool matches its commands in any case.
    NetworksetupCommandRegistration(std::string name, NetworksetupCommand run);
};

const NetworksetupCommand* findNetworksetupCommand(const std::string& lowerCaseName);

}  // namespace ulvex::sim::sc
