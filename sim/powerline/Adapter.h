#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "powerline/Confirmations.h"

#include "platform/expected.h"

// A simulated HomePlug AV adapter: its configuration (read from JSON), the requests it reads off
// the wire and the confirmations it answers them with, faults included. No I/O here.
namespace ulvex::sim::plc {

// The kinds of request the adapter answers, one behaviour each.
enum class Kind {
    discoverList,
    networkInfoV0,
    networkInfoV1,
    softwareVersion,
    manufacturerString,
    ethernetSettings
};
inline constexpr std::size_t kindCount = 6;

// How the adapter answers one kind of request; the defaults answer at once and correctly.
struct Behaviour {
    std::int64_t delayMillis = 0;
    bool silent = false;
    std::uint8_t status = 0;                 // non-zero: the vendor confirmation reports a failure
    std::optional<std::size_t> truncateTo;   // the answer cut to this many bytes
    std::optional<MAC> destination;          // the answer sent to this host instead of the asker
    std::optional<OUI> oui;                  // another vendor's OUI in the answer
    std::optional<std::uint16_t> etherType;  // another protocol's EtherType
    int repeat = 1;                          // the answer sent this many times
};

struct AdapterConfig {
    MAC mac{};
    // The adapter attached to the host: it also answers the vendor's local management address.
    bool local = false;
    std::uint8_t deviceID = 0;
    std::string version;
    std::string manufacturer;
    PortSettings port;
    std::vector<Network> networks;
    // The stations its discover list reports; by default those of its networks.
    std::vector<powerline::HomePlugAV::DiscoveredStation> discovered;
    std::array<Behaviour, kindCount> behaviour;
};

// The configuration, or why it cannot be used (unknown keys are refused, so a misspelt fault
// never passes silently).
[[nodiscard]] Expected<AdapterConfig> parseConfig(std::string_view json);

struct Request {
    Kind kind;
    std::string label;  // "VS_SW_VER.REQ", "VS_NW_INFO.REQ mmv1", ...
    MAC destination{};
    MAC source{};
    std::uint8_t mmv = 0;
    powerline::HomePlugAV::Bytes payload;  // behind the vendor OUI for vendor requests
};

// A request of one of the six kinds, in either message version; absent for anything else
// (confirmations, other types, another vendor's requests, frames too short to be one).
std::optional<Request> readRequest(powerline::HomePlugAV::Frame frame);

struct Answer {
    std::string label;  // the confirmation's name
    powerline::HomePlugAV::Bytes frame;
    std::chrono::milliseconds delay{0};
};

struct Outcome {
    bool addressed = false;  // the request was for this adapter
    bool silent = false;     // ... and it keeps silent
    std::vector<Answer> answers;
};

class Adapter {
  public:
    explicit Adapter(AdapterConfig config);

    const AdapterConfig& config() const { return config_; }

    // Answers a request addressed to this adapter (its own address, the broadcast address, or
    // the local management address when it is the local adapter). A port settings request
    // that writes changes the settings it reports from then on.
    Outcome answer(const Request& request);

  private:
    AdapterConfig config_;
};

std::string_view kindName(Kind kind);

}  // namespace ulvex::sim::plc
