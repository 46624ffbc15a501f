// The trust side of a stock simulated Mac: its system version, no admin trust settings, the
// System keychain (empty) and the programs of the system's VPN machinery that a VPN identity's
// access list names. A test removes a program's file to stand for a system without it.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "core/Registry.h"
#include "core/State.h"
#include "platform/security_keychain.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::sim {
namespace {

constexpr const char* systemVersionPath = "/System/Library/CoreServices/SystemVersion.plist";
constexpr const char* appexSuffix = ".appex";

std::string systemVersionPlist() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>ProductBuildVersion</key>
	<string>24D60</string>
	<key>ProductName</key>
	<string>macOS</string>
	<key>ProductUserVisibleVersion</key>
	<string>15.3</string>
	<key>ProductVersion</key>
	<string>15.3</string>
</dict>
</plist>
)";
}

// A stand-in program: the helper never runs it, it only names it in access lists.
[[nodiscard]] Expected<void> writeProgram(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    if (auto written =
            writeFileAtomically(path.string(), "#!/bin/sh\n# simulated system program\nexit 0\n");
        !written) {
        return written;
    }
    if (::chmod(path.c_str(), 0755) != 0)
        return fail("cannot make " + path.string() + " executable");
    return {};
}

[[nodiscard]] Expected<void> layOutSigner(const std::string& root, std::string_view macPath) {
    std::filesystem::path path = root + std::string(macPath);
    if (!macPath.ends_with(appexSuffix)) return writeProgram(path);
    // An app extension is a bundle: a directory with its executable inside.
    std::string name = path.stem().string();
    if (auto done = writeProgram(path / "Contents/MacOS" / name); !done) return done;
    return writeFileAtomically((path / "Contents/Info.plist").string(),
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                               "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                                   name + "</string></dict></plist>\n");
}

int initTrust(const std::string& root) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/System/Library/CoreServices", ec);
    Expected<void> done;
    if (ec) done = fail("cannot create /System/Library/CoreServices: " + ec.message());
    if (done) done = writeFileAtomically(root + systemVersionPath, systemVersionPlist());
    for (auto signer : UlvexHelperConstants::vpnIdentitySigners) {
        if (done) done = layOutSigner(root, signer);
    }
    if (done) {
        done = updateState(root, "trust", [](nlohmann::json& record) {
            if (!record.is_object()) record = {{"admin", nlohmann::json::object()}};
        });
    }
    if (done) {
        auto keychain =
            platform::security::Keychain::create(UlvexHelperConstants::systemKeychainPath);
        if (!keychain) {
            done = fail("cannot create the System keychain (" + std::to_string(keychain.error()) +
                        ")");
        }
    }
    if (!done) {
        std::cerr << "ulvex-sim init: trust: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration step(25, "trust", initTrust);

}  // namespace
}  // namespace ulvex::sim
