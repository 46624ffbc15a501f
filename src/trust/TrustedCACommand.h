#pragma once

#include <string_view>

#include "service/HelperService.h"
#include "service/ReplyOutcome.h"

namespace ulvex::trust {

// The private instance operation behind installTrustedCA and removeTrustedCA: checks the bytes,
// stages them in a fresh file of the daemon's temporary directory and runs
// "/usr/bin/security" on it; the tool's exit code decides the outcome, which the method logs
// and replies.
service::BoolOutcome trustedCertOutcome(const HelperService::Data& certificateDER, bool install,
                                        std::string_view label);

}  // namespace ulvex::trust
