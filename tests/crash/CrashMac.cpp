#include "CrashMac.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pf/PFRuleBuilder.h"
#include "pf/StatePaths.h"
#include "platform/sim_records.h"

namespace ulvex::crash {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the Mac's users keep beside the helper: a document, a file of theirs in the state
// directory, another vendor's helper and what an older product left under /usr/local/lib.
const std::vector<std::string> plantedFiles{
    "/Users/alice/Documents/notes.txt",
    pf::stateDirectory + "/notes.txt",
    "/Library/PrivilegedHelperTools/com.example.other/helper",
    "/usr/local/lib/com.example.other/library.dylib",
};

// The tool processes of this Mac: argv[0] is a tool's path under its root.
struct ToolProcess {
    pid_t pid;
    std::vector<std::string> argv;
};

std::vector<ToolProcess> toolProcesses(const std::string& root) {
    std::vector<ToolProcess> found;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> argv;
        for (std::string arg; std::getline(in, arg, '\0');)
            argv.push_back(arg);
        if (argv.empty() || !argv[0].starts_with(root + "/")) continue;
        const std::string macPath = argv[0].substr(root.size());
        for (const char* dir : {"/sbin/", "/usr/sbin/", "/usr/bin/", "/bin/"}) {
            if (macPath.starts_with(dir) &&
                macPath.find('/', std::string_view(dir).size()) == std::string::npos) {
                found.push_back({static_cast<pid_t>(std::stol(name)), std::move(argv)});
                break;
            }
        }
    }
    return found;
}

}  // namespace

CrashMac::CrashMac() {
    if (!mac_.ready()) return;
    ctl_ = e2e::installCtl(mac_, "ulvexctl");
    if (mac_.sim("sign", {ctl_}).code != 0) return;
    for (const auto& path : plantedFiles) {
        stdfs::create_directories(stdfs::path(mac_.hostPath(path)).parent_path());
        std::ofstream(mac_.hostPath(path)) << "theirs\n";
    }
    bootRuleset_ = mainRuleset();
    ready_ = !bootRuleset_.empty();
}

CrashMac::~CrashMac() {
    stopDaemon();
    // Whatever a fault still holds.
    for (const auto& process : toolProcesses(mac_.root()))
        ::kill(process.pid, SIGKILL);
}

void CrashMac::startDaemon(bool runAtLoad) {
    daemon_.reset();
    daemon_ = std::make_unique<e2e::Daemon>(mac_, runAtLoad);
}

void CrashMac::stopDaemon() {
    daemon_.reset();
}

std::string CrashMac::launchdLog() const {
    // Where e2e::Daemon keeps it.
    return e2e::readFile(stdfs::path(mac_.root()).parent_path().string() + "/launchd.log");
}

e2e::CtlResult CrashMac::ctl(const std::vector<std::string>& arguments) const {
    return e2e::runCtl(mac_, ctl_, arguments);
}

Request CrashMac::startRequest(const std::vector<std::string>& arguments) const {
    static std::atomic<int> serial{0};
    e2e::ProgramSpec spec;
    spec.path = ctl_;
    spec.arguments = {"--system-root", mac_.root()};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    spec.stdoutPath = stdfs::path(mac_.root()).parent_path().string() + "/request-" +
                      std::to_string(serial++) + ".out";
    spec.processGroup = mac_.processGroup();
    return {e2e::startProgram(spec), spec.stdoutPath};
}

std::optional<std::string> CrashMac::finishRequest(Request& request,
                                                   std::chrono::milliseconds timeout) const {
    if (request.pid <= 0) return std::nullopt;
    auto status = e2e::waitProgram(request.pid, timeout);
    if (!status) {
        ::kill(request.pid, SIGKILL);
        e2e::waitProgram(request.pid, std::chrono::seconds(5));
    }
    request.pid = -1;
    if (!status) return std::nullopt;
    return e2e::readFile(request.outPath);
}

bool CrashMac::waitUntilQuiet(std::chrono::milliseconds timeout) const {
    // The uninstall's bootout follows its reply by 0.15 s, the DHCP nudge a lift's: quiet means
    // well beyond that, on a loaded machine too.
    const auto still = std::chrono::milliseconds(1000);
    const auto deadline = Clock::now() + timeout;
    auto quietSince = Clock::now();
    std::size_t calls = mac_.calls().size();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = mac_.calls().size();
        if (now != calls || !toolProcesses(mac_.root()).empty()) {
            calls = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= still) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> CrashMac::held(const std::string& tool) const {
    for (const auto& call : mac_.calls()) {
        if (call["exit"].is_null() && call["tool"] == tool)
            return call["args"].get<std::vector<std::string>>();
    }
    return std::nullopt;
}

bool CrashMac::killHelper(const std::string& heldTool) {
    // launchd logs the helper's pid after the fork: the helper may reach the held tool first.
    pid_t helper = -1;
    e2e::eventually([&] { return (helper = daemon_ ? daemon_->helperPid() : -1) > 0; },
                    std::chrono::seconds(5));
    if (helper <= 0) return false;
    const std::string reaped = "ulvex-sim launchd: helper killed by signal 9";
    const std::size_t before = e2e::countOf(daemon_->log(), reaped);
    if (::kill(helper, SIGKILL) != 0) return false;
    daemon_->waitForLog(reaped, before + 1, std::chrono::seconds(5));
    // The held tool outlives the helper; it must never do its work afterwards.
    for (const auto& process : toolProcesses(mac_.root())) {
        if (process.argv[0] == mac_.hostPath(heldTool)) ::kill(process.pid, SIGKILL);
    }
    return true;
}

std::vector<std::string> CrashMac::pfReferences() const {
    std::vector<std::string> tokens;
    // Held whole: a range over a part of a temporary would outlive it.
    const auto pf = mac_.state("pf");
    for (const auto& reference : pf["references"])
        tokens.push_back(reference["token"].get<std::string>());
    return tokens;
}

std::vector<std::string> CrashMac::recordedTokens() const {
    std::vector<std::string> tokens;
    for (const auto& file : {pf::primaryTokenFile, pf::emergencyTokenFile}) {
        std::ifstream in(mac_.hostPath(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) tokens.push_back(line);
    }
    return tokens;
}

bool CrashMac::exists(const std::string& macPath) const {
    return stdfs::exists(stdfs::symlink_status(mac_.hostPath(macPath)));
}

bool CrashMac::catchAllLoaded() const {
    return mac_.pfctl({"-a", pf::blackoutAnchor, "-sr"})
               .out.find(pf::PFRuleBuilder::hardKillCatchAll) != std::string::npos;
}

bool CrashMac::pfEnabled() const {
    return mac_.pfctl({"-s", "info"}).out.starts_with("Status: Enabled");
}

bool CrashMac::online() const {
    return mac_.sim("traffic", {"--to", "1.1.1.1"}).code == 0;
}

std::string CrashMac::mainRuleset() const {
    auto listing = mac_.pfctl({"-sr"});
    return listing.code == 0 ? listing.out : std::string();
}

std::set<std::string> CrashMac::userFiles() const {
    std::set<std::string> files;
    const std::string root = mac_.root();
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string macPath = it->path().string().substr(root.size());
        if (macPath == platform::sim_records::directory || macPath == "/var/run" ||
            macPath == "/tmp") {
            it.disable_recursion_pending();
            continue;
        }
        if (macPath.starts_with(pf::stateDirectory + "/hardkill.")) continue;
        files.insert(macPath);
    }
    return files;
}

}  // namespace ulvex::crash
