// The methods of HelperService the helper offers. A selector without a line here is not offered:
// a call to it invalidates the connection. One line binds a method once it is built.
#include "protocol/HelperInterface.h"

namespace ulvex::protocol {

void bindHelperMethods(HelperInterface& table) {
    table.bind<Selector::ping, &HelperService::ping>();
    table.bind<Selector::installTrustedCA, &HelperService::installTrustedCA>();
    table.bind<Selector::removeTrustedCA, &HelperService::removeTrustedCA>();
    table.bind<Selector::installVPNIdentity, &HelperService::installVPNIdentity>();
    table.bind<Selector::releaseVPNIdentity, &HelperService::releaseVPNIdentity>();
}

}  // namespace ulvex::protocol
