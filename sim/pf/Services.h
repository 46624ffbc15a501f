#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The simulated Mac's "/etc/services": what getservbyname and getservbyport answer there. pfctl
// reads port names through them and lists a port by the first name the file gives it.
namespace ulvex::sim::pf {

class Services {
  public:
    // Lines of "NAME PORT/PROTOCOL [ALIAS...]"; "#" starts a comment.
    static Services parse(std::string_view text);
    // The Mac's own file, read once per process; none when it is missing.
    static const Services& system();

    // The port a name or alias stands for with this protocol ("tcp", "udp").
    std::optional<unsigned> port(std::string_view name, std::string_view protocol) const;
    // The first name the file gives this port and protocol.
    std::optional<std::string> name(unsigned port, std::string_view protocol) const;

  private:
    struct Entry {
        std::vector<std::string> names;  // the official name first, then the aliases
        unsigned port;
        std::string protocol;
    };
    std::vector<Entry> entries_;
};

}  // namespace ulvex::sim::pf
