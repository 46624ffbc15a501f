#include "trust/TrustedCACommand.h"

#include "platform/fs.h"
#include "platform/security.h"
#include "platform/uuid.h"
#include "service/ProcessRunner.h"

namespace ulvex::trust {
namespace {

constexpr std::size_t maxCertificateBytes = 65536;
constexpr double securityBudget = 30;
const std::string securityTool = "/usr/bin/security";

}  // namespace

void runTrustedCertCommand(const platform::log::Logger& log,
                           const HelperService::Data& certificateDER, bool install,
                           std::string_view label, const HelperService::BoolReply& reply) {
    // Oversized bytes are refused before the parser ever sees them.
    if (certificateDER.empty() || certificateDER.size() > maxCertificateBytes ||
        !platform::security::Certificate::createWithData(certificateDER)) {
        log.error("%{public}s: rejected invalid CA DER", label);
        reply(false, "Not a valid CA certificate (DER)");
        return;
    }

    auto directory = platform::fs::userTemporaryDirectory();
    if (directory.error) {
        reply(false, "Failed to stage CA cert: " + *directory.error);
        return;
    }
    auto uuid = platform::uuid::randomUUIDString();
    if (!uuid) {
        reply(false, "Failed to stage CA cert: no random source for its name");
        return;
    }
    std::string staged = directory.path + "/ulvex-ca-" + *uuid + ".der";
    std::string_view bytes(reinterpret_cast<const char*>(certificateDER.data()),
                           certificateDER.size());
    if (auto staging = platform::fs::writeAtomic(staged, bytes, 0600); !staging) {
        reply(false, "Failed to stage CA cert: " + staging.error().message);
        return;
    }

    std::vector<std::string> arguments =
        install ? std::vector<std::string>{"add-trusted-cert",
                                           "-d",
                                           "-r",
                                           "trustRoot",
                                           "-p",
                                           "IPSec",
                                           staged}
                : std::vector<std::string>{"remove-trusted-cert", "-d", staged};
    auto run = service::runTool({securityTool, arguments, std::nullopt, securityBudget});
    // The staged copy goes before the reply, so a caller that looks right after never finds it.
    (void)platform::fs::remove(staged);

    if (run) {
        log.notice("%{public}s OK", label);
        reply(true, std::nullopt);
        return;
    }
    std::string message = run.error().sentence("security");
    log.error("%{public}s failed: %{public}s", label, message);
    reply(false, message);
}

}  // namespace ulvex::trust
