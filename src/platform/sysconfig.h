#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/scoped_override.h"

// SystemConfiguration: the network preferences (sets, services, their interfaces, paths,
// commit and apply), interface MTUs with the range the device reports, the dynamic store,
// every interface the system knows and configuration refreshes, with SCError's status codes.
//
// A facility is an interface: the subsystems call current(), tests may put a decorator or a
// fake in its place. On Linux the one implementation is the simulated Mac's store under the
// system root (its "sc" record, named in sim_records.h: changed under an exclusive flock and
// replaced whole), which its networksetup, ipconfig and ifconfig share.
namespace ulvex::platform::sysconfig {

// SCError() values, as the framework numbers them.
inline constexpr int kSCStatusOK = 0;
inline constexpr int kSCStatusFailed = 1001;
inline constexpr int kSCStatusInvalidArgument = 1002;
inline constexpr int kSCStatusAccessError = 1003;
inline constexpr int kSCStatusNoKey = 1004;
inline constexpr int kSCStatusKeyExists = 1005;
inline constexpr int kSCStatusLocked = 1006;
inline constexpr int kSCStatusNeedLock = 1007;
inline constexpr int kSCStatusNoStoreSession = 2001;
inline constexpr int kSCStatusNoStoreServer = 2002;
inline constexpr int kSCStatusNotifierActive = 2003;
inline constexpr int kSCStatusNoPrefsSession = 3001;
inline constexpr int kSCStatusPrefsBusy = 3002;
inline constexpr int kSCStatusNoConfigFile = 3003;
inline constexpr int kSCStatusNoLink = 3004;
inline constexpr int kSCStatusStale = 3005;
inline constexpr int kSCStatusMaxLink = 3006;

// A property-list value: dictionaries (always with text keys), arrays, texts, numbers, booleans.
using PropertyList = nlohmann::json;

struct NetworkInterface {
    std::optional<std::string> bsdName;  // SCNetworkInterfaceGetBSDName
    std::string serviceID;  // the service it belongs to; empty for one of interfaceCopyAll
};

struct NetworkService {
    std::string serviceID;
    std::optional<NetworkInterface> interface;  // SCNetworkServiceGetInterface
};

struct NetworkSet {
    std::optional<std::string> setID;  // SCNetworkSetGetSetID
};

struct InterfaceMTU {
    std::int32_t current = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

// One preferences session (SCPreferencesRef): it reads the stored preferences once and keeps
// its changes to itself until commitChanges, which fails with kSCStatusStale when someone else
// committed in between. Every failing call sets the thread's SCError.
class Preferences {
  public:
    virtual ~Preferences() = default;
    virtual std::optional<NetworkSet> copyCurrentSet() = 0;
    // The set's services in the framework's order (the set's service order first).
    virtual std::optional<std::vector<NetworkService>> copyServices(const NetworkSet& set) = 0;
    // The device's current MTU and its range; fails when no device is attached.
    virtual std::optional<InterfaceMTU> copyMTU(const NetworkInterface& interface) = 0;
    // Writes the MTU into the interface's service (stored on commit, in force on apply).
    [[nodiscard]] virtual bool setMTU(const NetworkInterface& interface, std::int32_t mtu) = 0;
    // The dictionary at a path ("/Sets/ID/Network/Interface/en0"); none when there is no
    // dictionary there.
    virtual std::optional<PropertyList> pathGetValue(const std::string& path) = 0;
    [[nodiscard]] virtual bool pathSetValue(const std::string& path,
                                            const PropertyList& dictionary) = 0;
    [[nodiscard]] virtual bool commitChanges() = 0;
    // Hands the stored preferences to the running configuration.
    [[nodiscard]] virtual bool applyChanges() = 0;
};

class DynamicStore {
  public:
    virtual ~DynamicStore() = default;
    // Every value whose key is one of `keys` or matches one of `patterns` (POSIX extended
    // regular expressions over the whole key), as a dictionary; none when the store cannot be
    // read.
    virtual std::optional<PropertyList> copyMultiple(const std::vector<std::string>& keys,
                                                     const std::vector<std::string>& patterns) = 0;
};

class SystemConfiguration {
  public:
    virtual ~SystemConfiguration() = default;
    // SCPreferencesCreate for the system's network preferences, under a session name.
    virtual std::unique_ptr<Preferences> preferencesCreate(const std::string& name) = 0;
    virtual std::unique_ptr<DynamicStore> dynamicStoreCreate(const std::string& name) = 0;
    // SCNetworkInterfaceCopyAll: every interface the system can configure.
    virtual std::optional<std::vector<NetworkInterface>> interfaceCopyAll() = 0;
    // Asks the configuration daemon to configure the interface afresh; true when it agreed.
    [[nodiscard]] virtual bool interfaceForceConfigurationRefresh(
        const NetworkInterface& interface) = 0;
    // SCError(): the status of this thread's last failing call.
    virtual int error() const = 0;
};

// What the subsystems use.
std::shared_ptr<SystemConfiguration> current();
// Puts another in its place (tests); returns the one it replaced.
std::shared_ptr<SystemConfiguration> setCurrent(std::shared_ptr<SystemConfiguration> replacement);
// The same for a scope: the one it replaced is back when the guard goes.
inline ScopedOverride<std::shared_ptr<SystemConfiguration>> scopedCurrent(
    std::shared_ptr<SystemConfiguration> replacement) {
    return {setCurrent, std::move(replacement)};
}
// The simulated Mac's SystemConfiguration under the system root (the default of current()).
std::shared_ptr<SystemConfiguration> makeSimulatedMacSystemConfiguration();

}  // namespace ulvex::platform::sysconfig
