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

service::BoolOutcome trustedCertOutcome(const HelperService::Data& certificateDER, bool install,
                                        std::string_view label) {
    using service::LogLine;
    using service::outcome::refused;
    // Oversized bytes are refused before the parser ever sees them.
    if (certificateDER.empty() || certificateDER.size() > maxCertificateBytes ||
        !platform::security::Certificate::createWithData(certificateDER)) {
        return service::outcome::failed(
            LogLine::error("%{public}s: rejected invalid CA DER", std::string(label)),
            "Not a valid CA certificate (DER)");
    }

    auto directory = platform::fs::userTemporaryDirectory();
    if (!directory) {
        return refused("Failed to stage CA cert: " + directory.error().message);
    }
    auto uuid = platform::uuid::randomUUIDString();
    if (!uuid) {
        return refused("Failed to stage CA cert: no random source for its name");
    }
    std::string staged = *directory + "/ulvex-ca-" + *uuid + ".der";
    std::string_view bytes(reinterpret_cast<const char*>(certificateDER.data()),
                           certificateDER.size());
    if (auto staging = platform::fs::writeAtomic(staged, bytes, 0600); !staging) {
        return refused("Failed to stage CA cert: " + staging.error().message);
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
    std::vector<LogLine> lines;
    if (auto removed = platform::fs::remove(staged); !removed)
        lines.push_back(LogLine::error("the staged CA certificate stays behind: %{public}s",
                                       removed.error().message));

    if (run) {
        lines.push_back(LogLine::notice("%{public}s OK", std::string(label)));
        return service::outcome::succeeded(std::move(lines));
    }
    std::string message = run.error().sentence("security");
    lines.push_back(LogLine::error("%{public}s failed: %{public}s", std::string(label), message));
    return service::BoolOutcome(std::move(lines), false, std::optional<std::string>(message));
}

}  // namespace ulvex::trust
