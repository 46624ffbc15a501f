#include "powerline/PowerlineProbe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>

namespace ulvex::powerline::PowerlineProbe {
namespace {

namespace bpf = platform::bpf;
using powerline::PowerlineDeviceInfo;
using powerline::PowerlineTopologyReading;
using Clock = std::chrono::steady_clock;

// The run's channel: its descriptor, closed on every path once the run ends, the one read
// buffer all reads of the run share, and what the run noted for the log.
struct Run {
    System& system;
    int descriptor;
    std::vector<std::uint8_t> buffer;
    std::string ownMAC;
    Notes& notes;

    ~Run() { system.close(descriptor); }
};

// Reads until the deadline (each read returns within the read timeout), handing every parsed
// message addressed to this host to `handle`. A hard read error ends the window early.
void listen(Run& run, std::int64_t millis,
            const std::function<void(HomePlugAV::Message&)>& handle) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(millis);
    while (Clock::now() < deadline) {
        auto got = run.system.read(run.descriptor, run.buffer);
        if (got.failed()) {
            if (got.error == EINTR || got.error == EAGAIN) continue;
            run.notes.push_back(
                platform::log::Line::error("read: %{public}s", bpf::errorText(got.error))
                    .boundTo(log()));
            return;
        }
        if (got.value == 0) continue;
        for (const auto& frame : records(run.buffer, static_cast<std::size_t>(got.value))) {
            if (frame.size() < 14) continue;
            if (HomePlugAV::macString(std::span(frame).first(6)) != run.ownMAC) continue;
            if (auto message = HomePlugAV::parse(frame)) handle(*message);
        }
    }
}

void describeDevices(PowerlineTopologyReading& reading, Run& run, const HomePlugAV::MAC& source) {
    std::vector<LabelledFrame> frames;
    for (const auto& target : deviceTargets(reading)) {
        frames.push_back({"VS_SW_VER.REQ", HomePlugAV::softwareVersionRequest(source, target)});
        frames.push_back(
            {"VS_MFG_STRING.REQ", HomePlugAV::manufacturerStringRequest(source, target)});
        frames.push_back(
            {"VS_ENET_SETTINGS.REQ", HomePlugAV::ethernetSettingsRequest(source, target)});
    }
    // Already noted by send; the reading simply stays without details.
    if (send(frames, run.descriptor, run.notes, run.system)) return;

    std::map<std::string, PowerlineDeviceInfo> devices;
    listen(run, describeListenMillis, [&](HomePlugAV::Message& message) {
        // Filed under the answering adapter's own address, whichever address was asked.
        if (auto* version = std::get_if<HomePlugAV::SoftwareVersionConfirm>(&message)) {
            devices[version->source].softwareVersion = std::move(*version);
        } else if (auto* text = std::get_if<HomePlugAV::ManufacturerStringConfirm>(&message)) {
            devices[text->source].manufacturerString = std::move(*text);
        } else if (auto* port = std::get_if<HomePlugAV::EthernetSettingsConfirm>(&message)) {
            devices[port->source].ethernetSettings = std::move(*port);
        }
    });
    if (!devices.empty()) reading.deviceInfo = std::move(devices);
    reading.listenedMillis += describeListenMillis;
}

// Why the interface gave no address of its own. Every interface the system has is in its address
// list (with a link-layer entry, if only an empty one), so a name missing there does not exist.
std::string noOwnAddress(const std::string& name, System& system) {
    auto entries = system.interfaceAddresses();
    if (!entries) return "could not read the interface list for " + name;
    if (std::none_of(entries->begin(), entries->end(),
                     [&](const bpf::InterfaceAddress& entry) { return entry.name == name; }))
        return "no interface named " + name;
    return "no link-layer address for " + name;
}

}  // namespace

std::vector<HomePlugAV::MAC> deviceTargets(const PowerlineTopologyReading& reading) {
    std::vector<HomePlugAV::MAC> targets = {HomePlugAV::localManagementMAC};
    for (const auto& mac : reading.stationMACs()) {
        if (targets.size() >= maximumDeviceTargets) break;
        if (auto bytes = HomePlugAV::macBytes(mac)) targets.push_back(*bytes);
    }
    return targets;
}

namespace {

// The probe itself; every line it has to log goes to `notes`.
ProbeResult probeNoting(std::string_view interface, std::int64_t listenMillis, System& system,
                        Notes& notes) {
    const std::string name(interface);
    auto ownMAC = linkAddress(interface, system);
    if (!ownMAC) return failWith(ProbeFailure{noOwnAddress(name, system)});

    int descriptor = openBPF(system);
    if (descriptor == -1) return failWith(ProbeFailure{"no free /dev/bpf descriptor"});
    auto configured = setUpChannel(descriptor, interface, system);
    if (!configured) return failWith(std::move(configured.error()));

    Run run{system, descriptor, std::vector<std::uint8_t>(*configured), *ownMAC, notes};
    // linkAddress gave six bytes in macString form, which macBytes always reads back.
    const HomePlugAV::MAC ownBytes = HomePlugAV::macBytes(*ownMAC).value_or(HomePlugAV::MAC{});

    const std::vector<LabelledFrame> requests = {
        {"CC_DISCOVER_LIST.REQ", HomePlugAV::discoverListRequest(ownBytes)},
        {"VS_NW_INFO.REQ mmv1",
         HomePlugAV::networkInfoRequest(ownBytes, HomePlugAV::localManagementMAC, 1)},
        {"VS_NW_INFO.REQ mmv0",
         HomePlugAV::networkInfoRequest(ownBytes, HomePlugAV::localManagementMAC, 0)},
    };
    if (auto failure = send(requests, descriptor, notes, system))
        return failWith(std::move(*failure));

    std::set<std::string> seenSources;
    std::vector<HomePlugAV::DiscoverListConfirm> discoverLists;
    std::optional<HomePlugAV::NetworkInfoConfirm> networkInfoV1, networkInfoV0;
    listen(run, listenMillis, [&](HomePlugAV::Message& message) {
        if (auto* list = std::get_if<HomePlugAV::DiscoverListConfirm>(&message)) {
            if (seenSources.insert(list->source).second) discoverLists.push_back(std::move(*list));
        } else if (auto* info = std::get_if<HomePlugAV::NetworkInfoConfirm>(&message)) {
            auto& slot = info->mmv == 0 ? networkInfoV0 : networkInfoV1;
            if (!slot) slot = std::move(*info);
        }
    });

    auto networkInfo = networkInfoV1 ? std::move(networkInfoV1) : std::move(networkInfoV0);
    std::stable_sort(discoverLists.begin(), discoverLists.end(),
                     [](const auto& a, const auto& b) { return a.source < b.source; });
    PowerlineTopologyReading reading(name, *ownMAC, std::move(networkInfo),
                                     std::move(discoverLists), listenMillis, std::nullopt);

    const auto stations = reading.stationMACs();
    if (!stations.empty() || reading.networkInfo) describeDevices(reading, run, ownBytes);

    std::string nwInfo =
        reading.networkInfo ? "mmv" + std::to_string(reading.networkInfo->mmv) : "none";
    notes.push_back(platform::log::Line::notice(
                        "powerline probe on %{public}s: %ld discover answer(s), nw-info "
                        "%{public}s, %ld station(s), %ld device(s) described",
                        name, static_cast<long>(reading.discoverLists.size()), nwInfo,
                        static_cast<long>(stations.size()),
                        static_cast<long>(reading.deviceInfo ? reading.deviceInfo->size() : 0))
                        .boundTo(log()));
    return reading;
}

}  // namespace

ProbeReport probe(std::string_view interface, std::int64_t listenMillis, System& system) {
    Notes notes;
    auto result = probeNoting(interface, listenMillis, system, notes);
    return {std::move(result), std::move(notes)};
}

}  // namespace ulvex::powerline::PowerlineProbe
