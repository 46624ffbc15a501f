// The stock pf configuration of the simulated Mac and pf's state at boot.
#include "pf/PfBoot.h"

#include <iostream>

#include "core/Registry.h"
#include "core/State.h"
#include "pf/PfModel.h"
#include "platform/fs.h"

namespace ulvex::sim::pf {
namespace {

// The main ruleset as the system ships it: the four hooks, the call of every com.apple
// sub-anchor and the load of the com.apple anchor file.
constexpr const char* stockPfConf = R"(#
# pf.conf -- the packet filter's main ruleset, loaded when the system starts.
#
# Loading this file does not switch pf on.  Each part of the system that needs
# pf takes its own enable reference ("pfctl -E") and hands it back when done
# ("pfctl -X TOKEN"), so pf stays on exactly as long as somebody needs it.
#
# The system's own rules live in the com.apple anchors below and are reached
# only through these hooks: keep them, and keep them in this order, when you
# add rules of your own.  See pf.conf(5) and pfctl(8).
#
scrub-anchor "com.apple/*"
nat-anchor "com.apple/*"
rdr-anchor "com.apple/*"
dummynet-anchor "com.apple/*"
anchor "com.apple/*"
load anchor "com.apple" from "/etc/pf.anchors/com.apple"
)";

// The system's anchors: each component fills its own sub-anchor at run time; nothing here
// passes traffic by itself.
constexpr const char* stockComApple = R"(#
# com.apple -- the system's own pf anchors, loaded by /etc/pf.conf.
#
# Every sub-anchor belongs to one system component, which loads and flushes
# its rules at run time.  Do not put rules of your own here.
#

# Internet Sharing
scrub-anchor "100.InternetSharing/*"
nat-anchor "100.InternetSharing/*"
rdr-anchor "100.InternetSharing/*"

# AirDrop
anchor "200.AirDrop/*"

# Application Firewall
anchor "250.ApplicationFirewall/*"
)";

int installStockConfiguration(const std::string& root) {
    if (auto created = platform::fs::createDirectories("/etc/pf.anchors", 0755); !created) {
        std::cerr << "ulvex-sim init: " << created.error().message << "\n";
        return 1;
    }
    for (auto [path, text] : {std::pair{"/etc/pf.conf", stockPfConf},
                              std::pair{"/etc/pf.anchors/com.apple", stockComApple}}) {
        if (auto written = platform::fs::writeAtomic(path, text, 0644); !written) {
            std::cerr << "ulvex-sim init: " << written.error().message << "\n";
            return 1;
        }
    }
    if (auto done = resetToBootState(root); !done) {
        std::cerr << "ulvex-sim init: " << done.error().message << "\n";
        return 1;
    }
    return 0;
}

const InitStepRegistration step(10, "pf", installStockConfiguration);

}  // namespace

Expected<void> resetToBootState(const std::string& root) {
    auto state = LockedState::take(root, facility);
    if (!state) return fail(state.error().message);
    Model model;
    if (auto text = platform::fs::readFile("/etc/pf.conf")) {
        if (auto loaded = model.loadText("", *text, "/etc/pf.conf"); !loaded)
            return fail("the stock pf configuration does not load: " + loaded.error().message);
    }
    model.normaliseTree();
    model.statusSince = nowSeconds();
    state->value() = model.toJson();
    return state->commit();
}

}  // namespace ulvex::sim::pf
