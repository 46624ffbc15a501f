// The methods of HelperService the helper offers. A selector without a line here is not offered:
// a call to it invalidates the connection. One line binds a method once it is built.
#include "protocol/HelperInterface.h"

namespace ulvex::protocol {

void bindHelperMethods(HelperInterface& table) {
    table.bind<Selector::ping, &HelperService::ping>();
    table.bind<Selector::setWiFiPower, &HelperService::setWiFiPower>();
    table.bind<Selector::addPreferredWiFiNetwork, &HelperService::addPreferredWiFiNetwork>();
    table.bind<Selector::readKnownWiFiPlistData, &HelperService::readKnownWiFiPlistData>();
    table.bind<Selector::readIKEv2DiagnosticLog, &HelperService::readIKEv2DiagnosticLog>();
    table.bind<Selector::pingWithDontFragment, &HelperService::pingWithDontFragment>();
    table.bind<Selector::gatewayPingRTT, &HelperService::gatewayPingRTT>();
    table.bind<Selector::applyIPv4, &HelperService::applyIPv4>();
    table.bind<Selector::applyIPv6, &HelperService::applyIPv6>();
    table.bind<Selector::setServiceOrder, &HelperService::setServiceOrder>();
    table.bind<Selector::listServiceOrder, &HelperService::listServiceOrder>();
    table
        .bind<Selector::setInterfaceHoldUntilNeeded, &HelperService::setInterfaceHoldUntilNeeded>();
    table.bind<Selector::setInterfaceMTU, &HelperService::setInterfaceMTU>();
    table.bind<Selector::setRawInterfaceMTU, &HelperService::setRawInterfaceMTU>();
    table.bind<Selector::restoreDriverProvisionedInterface,
               &HelperService::restoreDriverProvisionedInterface>();
    table.bind<Selector::setLANIsolation, &HelperService::setLANIsolation>();
    table.bind<Selector::readPowerlineTopology, &HelperService::readPowerlineTopology>();
    table.bind<Selector::installTrustedCA, &HelperService::installTrustedCA>();
    table.bind<Selector::removeTrustedCA, &HelperService::removeTrustedCA>();
    table.bind<Selector::installVPNIdentity, &HelperService::installVPNIdentity>();
    table.bind<Selector::releaseVPNIdentity, &HelperService::releaseVPNIdentity>();
    table.bind<Selector::setHardKill, &HelperService::setHardKill>();
    table.bind<Selector::readHardKillStatus, &HelperService::readHardKillStatus>();
    table.bind<Selector::readHardKillEnforcement, &HelperService::readHardKillEnforcement>();
    table.bind<Selector::readHardKillProof, &HelperService::readHardKillProof>();
    table.bind<Selector::readHardKillResidueWithToken,
               &HelperService::readHardKillResidueWithToken>();
    table.bind<Selector::uninstallSelf, &HelperService::uninstallSelf>();
    table.bind<Selector::selfTerminate, &HelperService::selfTerminate>();
    table.bind<Selector::readLANIsolationStatus, &HelperService::readLANIsolationStatus>();
}

}  // namespace ulvex::protocol
