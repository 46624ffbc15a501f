// The protocol methods of trusted CA certificates.
#include "service/HelperService.h"
#include "trust/TrustedCACommand.h"

namespace ulvex {

void HelperService::installTrustedCA(Data certificateDER, BoolReply reply) {
    trust::runTrustedCertCommand(log, certificateDER, true, "installTrustedCA", reply);
}

void HelperService::removeTrustedCA(Data certificateDER, BoolReply reply) {
    trust::runTrustedCertCommand(log, certificateDER, false, "removeTrustedCA", reply);
}

}  // namespace ulvex
