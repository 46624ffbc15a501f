#include "platform/sysconfig.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/descriptor.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sim_records.h"

namespace ulvex::platform::sysconfig {
namespace {

namespace records = sim_records::sc;

// The simulated Mac's record and the lock every change holds.
const std::string& recordPath() {
    static const std::string path = sim_records::recordPath(records::facility);
    return path;
}
const std::string& lockPath() {
    static const std::string path = sim_records::lockPath(records::facility);
    return path;
}
constexpr int maxLinkDepth = 8;

thread_local int lastError = kSCStatusOK;

bool fail(int status) {
    lastError = status;
    return false;
}

std::optional<PropertyList> readRecord() {
    auto text = fs::readFile(recordPath());
    if (!text) return std::nullopt;
    auto record = PropertyList::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    return record;
}

[[nodiscard]] bool writeRecord(const PropertyList& record) {
    try {
        return fs::writeAtomic(recordPath(), record.dump(2) + "\n", 0644).has_value();
    } catch (const PropertyList::exception&) {
        return false;  // a text that is not UTF-8 cannot be stored
    }
}

// Held for one read-modify-write of the record; released when it goes away.
class RecordLock {
  public:
    RecordLock() : fd_(::open(paths::map(lockPath()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_.get() < 0) return;
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return;
        }
        held_ = true;
    }
    bool held() const { return held_; }

  private:
    Descriptor fd_;
    bool held_ = false;
};

const PropertyList* member(const PropertyList& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return nullptr;
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const PropertyList& dictionary, const std::string& key) {
    const auto* value = member(dictionary, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Records may be edited by hand (`ulvex-sim state --set`): a member of the wrong type counts as
// absent rather than throwing.
std::optional<std::int64_t> integerMember(const PropertyList& dictionary, const std::string& key) {
    const auto* value = member(dictionary, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

bool flagMember(const PropertyList& dictionary, const std::string& key, bool otherwise) {
    const auto* value = member(dictionary, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : otherwise;
}

std::int64_t generationOf(const PropertyList& record) {
    return integerMember(record, records::generation).value_or(0);
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The dictionary a preferences path names, following "__LINK__" entries on the way; with
// `create`, missing dictionaries are made. Null (and the status set) when there is none.
PropertyList* walk(PropertyList& root, const std::string& path, bool create, int depth = 0) {
    if (depth > maxLinkDepth) {
        lastError = kSCStatusMaxLink;
        return nullptr;
    }
    if (path.empty() || path.front() != '/' || path == "/") {
        lastError = kSCStatusInvalidArgument;
        return nullptr;
    }
    auto parts = components(path);
    PropertyList* node = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) {
            lastError = kSCStatusInvalidArgument;
            return nullptr;
        }
        if (!node->contains(parts[i])) {
            if (!create) {
                lastError = kSCStatusNoKey;
                return nullptr;
            }
            (*node)[parts[i]] = PropertyList::object();
        }
        node = &(*node)[parts[i]];
        if (!node->is_object()) {
            lastError = create ? kSCStatusInvalidArgument : kSCStatusNoKey;
            return nullptr;
        }
        if (auto link = textMember(*node, "__LINK__")) {
            std::string rest = *link;
            for (size_t j = i + 1; j < parts.size(); ++j)
                rest += "/" + parts[j];
            return walk(root, rest, create, depth + 1);
        }
    }
    return node;
}

class SimulatedPreferences : public Preferences {
  public:
    SimulatedPreferences(PropertyList preferences, std::int64_t generation)
        : preferences_(std::move(preferences)), generation_(generation) {}

    std::optional<NetworkSet> copyCurrentSet() override {
        auto current = textMember(preferences_, "CurrentSet");
        if (!current) return failed<NetworkSet>(kSCStatusNoKey);
        PropertyList* set = walk(preferences_, *current, false);
        if (set == nullptr) return std::nullopt;
        const std::string prefix = "/Sets/";
        if (current->rfind(prefix, 0) != 0) return NetworkSet{};
        return NetworkSet{current->substr(prefix.size())};
    }

    std::optional<std::vector<NetworkService>> copyServices(const NetworkSet& set) override {
        if (!set.setID) return failed<std::vector<NetworkService>>(kSCStatusInvalidArgument);
        PropertyList* network = walk(preferences_, "/Sets/" + *set.setID + "/Network", false);
        if (network == nullptr) return std::nullopt;
        const PropertyList* links = member(*network, "Service");
        std::vector<std::string> ids;
        if (const auto* order = member(*network, "Global")) {
            order = member(*order, "IPv4");
            order = order ? member(*order, "ServiceOrder") : nullptr;
            if (order != nullptr && order->is_array()) {
                for (const auto& id : *order) {
                    if (id.is_string() && links && member(*links, id.get<std::string>()))
                        ids.push_back(id.get<std::string>());
                }
            }
        }
        if (links != nullptr && links->is_object()) {
            for (const auto& [id, link] : links->items()) {
                if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
        }
        std::vector<NetworkService> services;
        for (const auto& id : ids) {
            const PropertyList* service = serviceNamed(id);
            if (service == nullptr) continue;
            NetworkService entry{id, std::nullopt};
            if (const auto* interface = member(*service, "Interface");
                interface != nullptr && interface->is_object()) {
                entry.interface = NetworkInterface{textMember(*interface, "DeviceName"), id};
            }
            services.push_back(std::move(entry));
        }
        return services;
    }

    std::optional<InterfaceMTU> copyMTU(const NetworkInterface& interface) override {
        if (!interface.bsdName) return failed<InterfaceMTU>(kSCStatusInvalidArgument);
        auto record = readRecord();
        const PropertyList* device = nullptr;
        if (record) {
            if (const auto* interfaces = member(*record, records::interfaces))
                device = member(*interfaces, *interface.bsdName);
        }
        // No device behind the name, or one that does not answer for its range.
        if (device == nullptr || !device->is_object() ||
            !flagMember(*device, records::rangeReadable, true))
            return failed<InterfaceMTU>(kSCStatusFailed);
        auto current = integerMember(*device, records::mtu);
        auto minimum = integerMember(*device, records::mtuMin);
        auto maximum = integerMember(*device, records::mtuMax);
        if (!current || !minimum || !maximum) return failed<InterfaceMTU>(kSCStatusFailed);
        return InterfaceMTU{static_cast<std::int32_t>(*current),
                            static_cast<std::int32_t>(*minimum),
                            static_cast<std::int32_t>(*maximum)};
    }

    bool setMTU(const NetworkInterface& interface, std::int32_t mtu) override {
        PropertyList* service = mutableServiceNamed(interface.serviceID);
        if (service == nullptr || !interface.bsdName) return fail(kSCStatusInvalidArgument);
        auto range = copyMTU(interface);
        if (!range) return false;
        if (mtu < range->minimum || mtu > range->maximum) return fail(kSCStatusInvalidArgument);
        PropertyList& ethernet = (*service)["Ethernet"];
        if (!ethernet.is_object()) ethernet = PropertyList::object();
        ethernet["MTU"] = mtu;
        changed_ = true;
        return true;
    }

    std::optional<PropertyList> pathGetValue(const std::string& path) override {
        PropertyList* value = walk(preferences_, path, false);
        if (value == nullptr) return std::nullopt;
        return *value;
    }

    bool pathSetValue(const std::string& path, const PropertyList& dictionary) override {
        if (!dictionary.is_object()) return fail(kSCStatusInvalidArgument);
        PropertyList* value = walk(preferences_, path, true);
        if (value == nullptr) return false;
        *value = dictionary;
        changed_ = true;
        return true;
    }

    bool commitChanges() override {
        if (!changed_) return true;
        RecordLock lock;
        if (!lock.held()) return fail(kSCStatusFailed);
        auto record = readRecord();
        if (!record) return fail(kSCStatusNoConfigFile);
        if (auto injected = injectedFailure(*record, records::commitOperation))
            return fail(*injected);
        // Someone committed since this session read the preferences.
        if (generationOf(*record) != generation_) return fail(kSCStatusStale);
        (*record)[records::preferences] = preferences_;
        (*record)[records::generation] = generation_ + 1;
        if (!writeRecord(*record)) return fail(kSCStatusFailed);
        ++generation_;
        changed_ = false;
        return true;
    }

    bool applyChanges() override {
        RecordLock lock;
        if (!lock.held()) return fail(kSCStatusFailed);
        auto record = readRecord();
        if (!record) return fail(kSCStatusNoConfigFile);
        if (auto injected = injectedFailure(*record, records::applyOperation))
            return fail(*injected);
        applyMTUs(*record);
        (*record)[records::applied] = generationOf(*record);
        if (!writeRecord(*record)) return fail(kSCStatusFailed);
        return true;
    }

  private:
    template <typename T>
    static std::optional<T> failed(int status) {
        lastError = status;
        return std::nullopt;
    }

    static std::optional<int> injectedFailure(const PropertyList& record, const char* operation) {
        const auto* failures = member(record, records::failures);
        if (failures == nullptr) return std::nullopt;
        auto code = integerMember(*failures, operation);
        if (!code) return std::nullopt;
        return static_cast<int>(*code);
    }

    const PropertyList* serviceNamed(const std::string& id) const {
        const auto* services = member(preferences_, "NetworkServices");
        const auto* service = services ? member(*services, id) : nullptr;
        return service != nullptr && service->is_object() ? service : nullptr;
    }
    PropertyList* mutableServiceNamed(const std::string& id) {
        return const_cast<PropertyList*>(serviceNamed(id));
    }

    // The stored MTUs of the current set's services come into force on their devices.
    static void applyMTUs(PropertyList& record) {
        PropertyList preferences = record.value(records::preferences, PropertyList::object());
        auto interfaces = record.find(records::interfaces);
        auto current = textMember(preferences, "CurrentSet");
        if (!current || interfaces == record.end() || !interfaces->is_object()) return;
        PropertyList* links = walk(preferences, *current + "/Network/Service", false);
        if (links == nullptr) return;
        for (const auto& [id, link] : links->items()) {
            PropertyList* service = walk(preferences, "/NetworkServices/" + id, false);
            if (service == nullptr) continue;
            auto device = service->contains("Interface")
                              ? textMember((*service)["Interface"], "DeviceName")
                              : std::nullopt;
            const auto* ethernet = member(*service, "Ethernet");
            auto mtu = ethernet ? integerMember(*ethernet, "MTU") : std::nullopt;
            if (!device || !mtu) continue;
            auto entry = interfaces->find(*device);
            if (entry != interfaces->end() && entry->is_object()) (*entry)[records::mtu] = *mtu;
        }
    }

    PropertyList preferences_;
    std::int64_t generation_;
    bool changed_ = false;
};

class SimulatedDynamicStore : public DynamicStore {
  public:
    std::optional<PropertyList> copyMultiple(const std::vector<std::string>& keys,
                                             const std::vector<std::string>& patterns) override {
        auto record = readRecord();
        if (!record) {
            lastError = kSCStatusNoStoreServer;
            return std::nullopt;
        }
        PropertyList found = PropertyList::object();
        const auto* store = member(*record, records::dynamicStore);
        if (store == nullptr || !store->is_object()) return found;
        try {
            std::vector<std::regex> compiled;
            for (const auto& pattern : patterns)
                compiled.emplace_back(pattern, std::regex::extended);
            for (const auto& [key, value] : store->items()) {
                bool wanted = std::find(keys.begin(), keys.end(), key) != keys.end();
                for (const auto& pattern : compiled)
                    wanted = wanted || std::regex_match(key, pattern);
                if (wanted) found[key] = value;
            }
        } catch (const std::regex_error&) {
            lastError = kSCStatusInvalidArgument;
            return std::nullopt;
        }
        return found;
    }
};

class SimulatedMacSystemConfiguration : public SystemConfiguration {
  public:
    std::unique_ptr<Preferences> preferencesCreate(const std::string&) override {
        auto record = readRecord();
        const PropertyList* preferences = record ? member(*record, records::preferences) : nullptr;
        if (preferences == nullptr || !preferences->is_object()) {
            lastError = kSCStatusNoConfigFile;
            return nullptr;
        }
        return std::make_unique<SimulatedPreferences>(*preferences, generationOf(*record));
    }

    std::unique_ptr<DynamicStore> dynamicStoreCreate(const std::string&) override {
        if (!fs::exists(recordPath())) {
            lastError = kSCStatusNoStoreServer;
            return nullptr;
        }
        return std::make_unique<SimulatedDynamicStore>();
    }

    std::optional<std::vector<NetworkInterface>> interfaceCopyAll() override {
        auto record = readRecord();
        const PropertyList* interfaces = record ? member(*record, records::interfaces) : nullptr;
        if (interfaces == nullptr || !interfaces->is_object()) {
            lastError = kSCStatusFailed;
            return std::nullopt;
        }
        std::vector<NetworkInterface> all;
        for (const auto& [name, device] : interfaces->items()) {
            // Loopback and tunnels are the kernel's, not configurable through preferences.
            auto type = device.is_object() ? textMember(device, records::type) : std::nullopt;
            if (type == "Loopback" || type == "Tunnel") continue;
            all.push_back(NetworkInterface{name, ""});
        }
        return all;
    }

    bool interfaceForceConfigurationRefresh(const NetworkInterface& interface) override {
        if (!interface.bsdName) return fail(kSCStatusInvalidArgument);
        auto record = readRecord();
        const PropertyList* interfaces = record ? member(*record, records::interfaces) : nullptr;
        const PropertyList* device = interfaces ? member(*interfaces, *interface.bsdName) : nullptr;
        if (device == nullptr || !device->is_object()) return fail(kSCStatusNoKey);
        if (!flagMember(*device, records::refreshable, true)) return fail(kSCStatusFailed);
        // The configuration daemon takes its time to answer; nothing is locked meanwhile.
        auto delay = integerMember(*device, records::refreshDelayMs).value_or(0);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        RecordLock lock;
        if (!lock.held()) return fail(kSCStatusFailed);
        record = readRecord();
        if (!record) return fail(kSCStatusNoConfigFile);
        auto& refreshes = (*record)[records::refreshes];
        if (!refreshes.is_array()) refreshes = PropertyList::array();
        refreshes.push_back(*interface.bsdName);
        if (!writeRecord(*record)) return fail(kSCStatusFailed);
        return true;
    }

    int error() const override { return lastError; }
};

std::mutex currentMutex;
std::shared_ptr<SystemConfiguration>& currentSlot() {
    static auto* slot =
        new std::shared_ptr<SystemConfiguration>(makeSimulatedMacSystemConfiguration());
    return *slot;
}

}  // namespace

std::shared_ptr<SystemConfiguration> current() {
    std::lock_guard lock(currentMutex);
    return currentSlot();
}

std::shared_ptr<SystemConfiguration> setCurrent(std::shared_ptr<SystemConfiguration> replacement) {
    std::lock_guard lock(currentMutex);
    auto previous = std::move(currentSlot());
    currentSlot() = std::move(replacement);
    return previous;
}

std::shared_ptr<SystemConfiguration> makeSimulatedMacSystemConfiguration() {
    return std::make_shared<SimulatedMacSystemConfiguration>();
}

}  // namespace ulvex::platform::sysconfig
