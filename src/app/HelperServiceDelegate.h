#pragma once

#include <memory>

#include "platform/log.h"
#include "platform/xpc.h"

namespace ulvex {

// Admits connections to the helper's Mach service. The code-signing requirement (and, for the
// hardened runtime's stand-in, the client group) set on each connection is the only gate; the
// delegate itself refuses nobody.
class HelperServiceDelegate : public platform::xpc::ListenerDelegate {
  public:
    // `exportedInterface` is the interface built from the helper protocol (src/protocol).
    explicit HelperServiceDelegate(
        std::shared_ptr<const platform::xpc::ExportedInterface> exportedInterface);

    platform::log::Logger log;  // category "Listener"

    bool shouldAcceptNewConnection(
        platform::xpc::Listener& listener,
        const std::shared_ptr<platform::xpc::Connection>& connection) override;

  private:
    std::shared_ptr<const platform::xpc::ExportedInterface> exportedInterface_;
};

}  // namespace ulvex
