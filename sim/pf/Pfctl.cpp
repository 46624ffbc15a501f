// /sbin/pfctl of the simulated Mac: every command line the helper runs, on the pf record of the
// machine state. Listings go to stdout, pfctl's messages to stderr, as pfctl prints them.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/Registry.h"
#include "core/State.h"
#include "pf/PfModel.h"
#include "platform/fs.h"
#include "platform/fs_readonly.h"

namespace ulvex::sim::pf {
namespace {

constexpr const char* loadWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n\n";

constexpr const char* usageText =
    "usage: pfctl [-deEnqv] [-a anchor] [-F modifier] [-f file] [-s modifier] [-X token]\n";

struct Options {
    std::optional<std::string> anchor;
    std::vector<std::string> flush;
    std::optional<std::string> file;
    std::vector<std::string> show;
    std::vector<std::string> release;
    bool enable = false;
    bool enableReference = false;
    bool disable = false;
    bool noAction = false;
    bool quiet = false;
    int verbose = 0;
};

std::optional<std::string> lookup(const std::string& given, const std::vector<std::string>& names) {
    if (given.empty()) return std::nullopt;
    for (const auto& name : names)
        if (name.compare(0, given.size(), given) == 0) return name;
    return std::nullopt;
}

const std::vector<std::string> showNames{"nat",    "queue", "rules",      "Anchors",  "Sources",
                                         "states", "info",  "labels",     "timeouts", "memory",
                                         "Tables", "osfp",  "Interfaces", "all",      "References"};
const std::vector<std::string> flushNames{"nat",  "queue",  "rules", "states", "Sources",
                                          "info", "Tables", "osfp",  "all"};

// getopt-style: "-sr", "-v -sr", "-a NAME" and "-aNAME" all work.
[[nodiscard]] Expected<void> parseArguments(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') return fail("pfctl: unexpected argument " + arg);
        for (size_t j = 1; j < arg.size(); ++j) {
            char letter = arg[j];
            if (std::string("afFsX").find(letter) != std::string::npos) {
                std::string value;
                if (j + 1 < arg.size()) {
                    value = arg.substr(j + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return fail(std::string("pfctl: option requires an argument -- ") + letter);
                }
                switch (letter) {
                    case 'a':
                        o.anchor = value;
                        break;
                    case 'f':
                        o.file = value;
                        break;
                    case 'X':
                        o.release.push_back(value);
                        break;
                    case 'F': {
                        auto name = lookup(value, flushNames);
                        if (!name) return fail("pfctl: Unknown flush modifier '" + value + "'");
                        o.flush.push_back(*name);
                        break;
                    }
                    case 's': {
                        auto name = lookup(value, showNames);
                        if (!name) return fail("pfctl: Unknown show modifier '" + value + "'");
                        o.show.push_back(*name);
                        break;
                    }
                }
                break;
            }
            switch (letter) {
                case 'e':
                    o.enable = true;
                    break;
                case 'E':
                    o.enableReference = true;
                    break;
                case 'd':
                    o.disable = true;
                    break;
                case 'n':
                    o.noAction = true;
                    break;
                case 'q':
                    o.quiet = true;
                    break;
                case 'v':
                    ++o.verbose;
                    break;
                case 'g':
                case 'r':
                    break;
                default:
                    return fail(std::string("pfctl: illegal option -- ") + letter);
            }
        }
    }
    return {};
}

void show(const Model& model, const Options& o, const std::string& what) {
    std::string anchor = o.anchor.value_or("");
    // A ruleset pf does not have: the ioctl fails with EINVAL, which pfctl reports and its exit
    // status does not (the result of a listing is not looked at).
    if ((what == "rules" || what == "nat") && !model.hasRuleset(anchor)) {
        std::cerr << "pfctl: DIOCGETRULES: Invalid argument\n";
        return;
    }
    if (what == "rules") {
        std::cout << model.listRules(anchor, o.verbose, false);
    } else if (what == "nat") {
        std::cout << model.listRules(anchor, o.verbose, true);
    } else if (what == "Anchors") {
        std::cout << model.listAnchors(anchor, o.verbose > 0);
    } else if (what == "states") {
        std::cout << model.listStates();
    } else if (what == "info") {
        std::cout << model.listInfo();
    } else if (what == "References") {
        std::cout << model.listReferences();
    } else if (what == "all") {
        std::cout << "FILTER RULES:\n" << model.listRules(anchor, o.verbose, false) << "\n";
        std::cout << "INFO:\n" << model.listInfo() << "\n";
        std::cout << "STATES:\n" << model.listStates();
    }
}

int pfctl(const ToolCall& call) {
    Options o;
    if (auto done = parseArguments(call.args, o); !done) {
        std::cerr << done.error().message << "\n" << usageText;
        return 1;
    }
    if (o.anchor && !validAnchorName(*o.anchor)) {
        std::cerr << "pfctl: anchor name '" << *o.anchor << "' is not valid\n";
        return 1;
    }
    std::string anchor = o.anchor.value_or("");
    // Printed for every -f, anchors and -q included, before anything else.
    if (o.file) std::cerr << loadWarning;

    // The ruleset is read before pf is locked: the writer may be slow.
    std::optional<std::string> rulesText;
    std::string source;
    if (o.file) {
        if (*o.file == "-") {
            rulesText = toolStdin();
            source = "stdin";
        } else {
            auto read = platform::fs::readFile(*o.file);
            source = *o.file;
            if (!read) {
                std::cerr << "pfctl: " << *o.file << ": "
                          << platform::fs::errorText(read.error().number) << "\n";
                return 1;
            }
            rulesText = std::move(*read);
        }
    }

    bool changes = o.disable || !o.flush.empty() || (o.file && !o.noAction) || o.enable ||
                   o.enableReference || !o.release.empty();
    if (!changes) {
        // Status queries take no lock: records are replaced whole, never seen half-written.
        Model model = Model::fromJson(readState(call.root, facility));
        if (o.file) {
            auto parsed = parseRuleset(*rulesText, source);
            if (!parsed) {
                std::cerr << parsed.error().message
                          << "\npfctl: Syntax error in config file: pf rules not loaded\n";
                return 1;
            }
        }
        for (const auto& what : o.show)
            show(model, o, what);
        return 0;
    }

    auto state = LockedState::take(call.root, facility);
    if (!state) {
        std::cerr << "pfctl: " << state.error().message << "\n";
        return 1;
    }
    Model model = Model::fromJson(state->value());
    bool wasEnforcing = model.enforcing();
    int status = 0;

    // pfctl's messages are printed once the change is on disk.
    std::ostringstream messages;
    if (o.disable) {
        if (!model.enforcing()) {
            std::cerr << "pfctl: pf not enabled\n";
            return 1;
        }
        // A disable switches pf off whoever holds it on.
        model.plainEnable = false;
        model.references.clear();
        messages << "pf disabled\n";
    }
    for (const auto& what : o.show)
        show(model, o, what);
    for (const auto& what : o.flush) {
        if (what == "states") {
            size_t count = model.states.size();
            model.flushStates();
            if (!o.quiet) messages << count << " states cleared\n";
        } else if (what == "rules" || what == "nat" || what == "all") {
            model.flush(anchor, what);
            if (!o.quiet) messages << what << " cleared\n";
        }
    }
    if (o.file && !o.noAction) {
        if (auto loaded = model.loadText(anchor, *rulesText, source); !loaded) {
            std::cerr << messages.str() << loaded.error().message << "\n";
            return 1;  // nothing is written: pf keeps what it had
        }
    }
    if (o.enable) {
        if (model.enforcing()) {
            model.plainEnable = true;
            messages << "pfctl: pf already enabled\n";
            status = 1;
        } else {
            model.plainEnable = true;
            messages << "pf enabled\n";
        }
    }
    if (o.enableReference) {
        std::string token = model.takeReference(::getpid(), "pfctl");
        messages << "pf enabled\nToken : " << token << "\n";
    }
    for (const auto& token : o.release) {
        if (!model.releaseReference(token)) {
            messages << "pfctl: DIOCSTOPREF: Invalid argument\n";
            status = 1;
            continue;
        }
        if (!model.enforcing() && wasEnforcing) messages << "pf disabled\n";
    }
    model.setEnforcingChangedIfNeeded(wasEnforcing);
    state->value() = model.toJson();
    if (auto committed = state->commit(); !committed) {
        std::cerr << "pfctl: " << committed.error().message << "\n";
        return 1;  // a token pf did not keep is never shown
    }
    std::cerr << messages.str();
    return status;
}

int guarded(const ToolCall& call) {
    try {
        return pfctl(call);
    } catch (const std::exception& e) {
        std::cerr << "pfctl: " << e.what() << "\n";
        return 1;
    }
}

const ToolRegistration registration("/sbin/pfctl", guarded);

}  // namespace
}  // namespace ulvex::sim::pf
