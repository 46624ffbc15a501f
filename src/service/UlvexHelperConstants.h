#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "BuildSettings.h"

namespace ulvex::UlvexHelperConstants {

inline constexpr std::string_view productIdentifier = ULVEX_PRODUCT_IDENTIFIER;
inline constexpr std::string_view clientTeamIdentifier = ULVEX_CLIENT_TEAM_IDENTIFIER;
// The group the client is installed set-group-ID to; the kernel gives it only to the installed
// client, started untraced, and keeps every other process of the user out of it.
inline constexpr std::uint32_t clientGroupID = ULVEX_CLIENT_GROUP_ID;

inline const std::string machServiceName = std::string(productIdentifier) + ".helper";
inline const std::string daemonPlistName = std::string(productIdentifier) + ".helper.plist";

// Where the installer puts the helper, and where the helper keeps what outlives it. The helper,
// the uninstall, the simulated Mac and the tests all take these from here.
inline const std::string daemonPlistPath = "/Library/LaunchDaemons/" + daemonPlistName;
inline const std::string installDirectory =
    "/Library/PrivilegedHelperTools/" + std::string(productIdentifier);
inline const std::string helperBundlePath = installDirectory + "/ULVEX Helper.app";
// Lifts a blackout by hand, as root, when the helper cannot.
inline const std::string rescueScriptPath = installDirectory + "/hardkill-deactivate.sh";
// Where releases before 2.5.2 installed the helper.
inline const std::string olderInstallDirectory = "/usr/local/lib/" + std::string(productIdentifier);
// The helper's records; never removed, not even by the uninstall.
inline const std::string stateDirectory =
    "/Library/Application Support/" + std::string(productIdentifier);
// Boot-scoped: gone after a restart, together with the pf references it names.
inline const std::string bootScopedTokenFile =
    "/var/run/" + std::string(productIdentifier) + ".hardkill.pf-token";
inline const std::string blackoutAnchor = "com.apple/999." + std::string(productIdentifier);
inline constexpr std::string_view systemKeychainPath = "/Library/Keychains/System.keychain";

// Only the product's own application: Apple's chain, our identifier, and our team (or one of
// the two developer-certificate extensions).
inline const std::string clientCodeRequirement =
    "anchor apple generic and identifier \"" + std::string(productIdentifier) +
    "\" and (certificate leaf[subject.OU] = \"" + std::string(clientTeamIdentifier) +
    "\" or certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "leaf[field.1.2.840.113635.100.6.1.25.1] /* exists */)";

inline constexpr std::string_view expectedHelperVersion = "ULVEX Helper 2.10.0";
std::string expectedHelperVersionNumber();

// Seconds.
inline constexpr double pfProcessBudget = 10;
inline constexpr double pfChildBudget = 19;
inline constexpr double pfLockAcquisitionBudget = 20;
inline constexpr double dhcpNudgeBudget = 10;
inline constexpr double hardKillProbeBudget = 14;
inline constexpr double hardKillBodyBudget = 204;
inline constexpr double hardKillHelperBudget = 224;
inline constexpr double hardKillTransportReserve = 10;
inline constexpr double hardKillXPCTimeout = 234;
static_assert(hardKillHelperBudget == pfLockAcquisitionBudget + hardKillBodyBudget);
static_assert(hardKillXPCTimeout == hardKillHelperBudget + hardKillTransportReserve);

inline constexpr std::int64_t maxVPNIdentityBytes = 262144;
inline constexpr std::int64_t maxVPNIdentityPassphraseBytes = 1024;

inline constexpr std::array<std::string_view, 3> vpnIdentitySigners = {
    "/System/Library/Frameworks/NetworkExtension.framework/PlugIns/NEIKEv2Provider.appex",
    "/usr/sbin/racoon",
    "/usr/libexec/nehelper",
};

// The Wi-Fi security types networksetup takes, compared exactly (the helper and the client's
// checks both read them here).
inline constexpr std::array<std::string_view, 11> wifiSecurityTypes = {
    "OPEN",
    "WEP",
    "WPA",
    "WPA2",
    "WPAE",
    "WPA2E",
    "WPA/WPA2 Personal",
    "WPA/WPA2 Enterprise",
    "WPA3 Personal",
    "WPA3 Enterprise",
    "8021XWEP",
};

inline constexpr double pingSpawnSlackSeconds = 5;
inline constexpr std::int64_t interfaceMTUFloor = 1280;

// The lowest helper version that offers each feature.
inline constexpr std::string_view minServiceOrderVersion = "1.11.0";
inline constexpr std::string_view minInterfaceHoldVersion = "1.12.0";
inline constexpr std::string_view minGatewayPingVersion = "1.13.0";
inline constexpr std::string_view minInterfaceMTUVersion = "2.0.0";
inline constexpr std::string_view minPowerlineTopologyVersion = "2.1.0";
inline constexpr std::string_view minPowerlineDeviceInfoVersion = "2.1.1";
inline constexpr std::string_view minDriverInterfaceRestoreVersion = "2.2.0";
inline constexpr std::string_view minHardKillDisengageVersion = "2.3.0";
inline constexpr std::string_view minHardKillStatusVersion = "2.4.0";
inline constexpr std::string_view minHardKillEnforcementVersion = "2.5.0";
inline constexpr std::string_view minHardKillProofVersion = "2.7.0";
inline constexpr std::string_view minHardKillVersion = "2.8.0";
inline constexpr std::string_view minHardKillResidueTokenVersion = "2.8.0";
inline constexpr std::string_view minVPNIdentityInstallVersion = "2.9.0";
inline constexpr std::string_view minVPNIdentityReleaseVersion = "2.10.0";

double dfPingBudgetSeconds(std::int64_t timeoutMillis);
double gatewayPingBudgetSeconds(std::int64_t count, std::int64_t spacingMillis,
                                std::int64_t timeoutMillis);

}  // namespace ulvex::UlvexHelperConstants
