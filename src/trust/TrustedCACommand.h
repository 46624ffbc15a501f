#pragma once

#include <string_view>

#include "platform/log.h"
#include "service/HelperService.h"

namespace ulvex::trust {

// The private instance operation behind installTrustedCA and removeTrustedCA: checks the bytes,
// stages them in a fresh file of the daemon's temporary directory and runs
// "/usr/bin/security" on it; the tool's exit code decides the reply. `log` is the serving
// HelperService's logger.
void runTrustedCertCommand(const platform::log::Logger& log,
                           const HelperService::Data& certificateDER, bool install,
                           std::string_view label, const HelperService::BoolReply& reply);

}  // namespace ulvex::trust
