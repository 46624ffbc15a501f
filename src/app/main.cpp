// ulvex-helper: the root helper daemon, started on demand for its Mach service.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/HelperServiceDelegate.h"
#include "maintenance/InstallPathReport.h"
#include "pf/HardKillReapply.h"
#include "platform/fs_faults.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/xpc.h"
#include "protocol/HelperInterface.h"
#include "service/ServiceListener.h"
#include "service/StaticLog.h"
#include "service/UlvexHelperConstants.h"

namespace {

using namespace ulvex;

// Set once at start-up and never cleared: the listener holds its delegate only weakly.
std::shared_ptr<platform::xpc::Listener> serviceListener;
std::shared_ptr<HelperServiceDelegate> serviceDelegate;

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"ULVEX Helper: the privileged helper of the ULVEX application"};
    std::optional<std::string> systemRoot;
    std::string logTarget = "stderr";
    cli.add_option("--system-root", systemRoot, "the simulated Mac the helper works on");
    cli.add_option("--log", logTarget, "where the log goes")
        ->check(CLI::IsMember({"stderr", "syslog"}));
    CLI11_PARSE(cli, argc, argv);
    // Connections wait on tools far more than on the allocator: a few arenas serve them all.
    platform::memory::limitArenas(4);

    if (auto configured = platform::paths::configure(systemRoot); !configured) {
        std::cerr << "ulvex-helper: " << configured.error().message << "\n";
        return 1;
    }
    // A test of the simulated Mac may hand this process one file-system fault.
    platform::fs::faults::armFromSimulatedMac();
    platform::log::setSink(logTarget == "syslog" ? platform::log::makeSyslogSink()
                                                 : platform::log::makeStderrSink());

    const auto bootstrap = service::makeLogger("Bootstrap");
    bootstrap.info("ULVEX Helper starting (uid=%{public}u)", static_cast<unsigned>(::getuid()));

    maintenance::reportInstallPathIntegrity();
    // A persisted Hard Kill is restored before any client can be served.
    pf::reapplyHardKillAtBoot();

    const std::string& serviceName = UlvexHelperConstants::machServiceName;
    auto created = platform::xpc::Listener::machService(serviceName);
    if (!created) {
        bootstrap.error("Cannot listen on %{public}s: %{public}s", serviceName,
                        created.error().message);
        return 1;
    }
    serviceListener = *created;
    serviceDelegate = std::make_shared<HelperServiceDelegate>(protocol::helperInterface());
    serviceListener->setDelegate(serviceDelegate);
    service::setServiceListener(serviceListener);
    // Logged from the listener's thread before its first accept: a client already waiting is
    // never seen accepted before this line.
    serviceListener->resume([bootstrap, serviceName] {
        bootstrap.info("Listener resumed on %{public}s", serviceName);
    });

    platform::xpc::runMainLoop();
}
