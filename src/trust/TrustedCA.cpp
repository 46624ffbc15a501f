// The protocol methods of trusted CA certificates.
#include "service/HelperService.h"
#include "trust/TrustedCACommand.h"

namespace ulvex {

void HelperService::installTrustedCA(Data certificateDER, BoolReply reply) {
    trust::trustedCertOutcome(certificateDER, true, "installTrustedCA").report(log, reply);
}

void HelperService::removeTrustedCA(Data certificateDER, BoolReply reply) {
    trust::trustedCertOutcome(certificateDER, false, "removeTrustedCA").report(log, reply);
}

}  // namespace ulvex
