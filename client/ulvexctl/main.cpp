// ulvexctl: calls the helper's methods from the command line. The exit status is the outcome:
// 0 done or answered, 1 refused or failed, 2 usage error or bad input, 3 no reply.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Command.h"
#include "Completion.h"
#include "SecretInput.h"
#include "StandardOutput.h"
#include "UlvexClient.h"
#include "platform/client_guard.h"
#include "platform/paths.h"
#include "platform/xpc_client.h"
#include "platform/xpc_socket_path.h"

namespace {

using namespace ulvex;
using ctl::exitNoReply;
using ctl::exitUsage;

std::size_t distance(const std::string& a, const std::string& b);

// `call SELECTOR ARG...`: each argument typed by the table.
int callMethod(const ctl::Context& context, const std::string& selector,
               const std::vector<std::string>& arguments) {
    const auto* method = protocol::findMethod(selector);
    if (method == nullptr) {
        std::cerr << "ulvexctl: no method " << selector << " in the protocol";
        for (const auto& known : protocol::methods())
            if (distance(selector, std::string(known.name)) <= 3) {
                std::cerr << " — did you mean " << known.name << "?";
                break;
            }
        std::cerr << " (ulvexctl call --list shows them all)\n";
        return exitUsage;
    }
    if (arguments.size() != method->argumentCount) {
        std::cerr << "ulvexctl: " << method->name << " takes " << method->argumentCount
                  << " argument(s), " << arguments.size() << " given\n";
        return exitUsage;
    }
    client::List values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (client::isSecretArgument(*method, i) && !arguments[i].empty()) {
            auto secret = ctl::secretArgument(arguments[i]);
            if (!secret) {
                std::cerr << "ulvexctl: argument " << i + 1 << " of " << method->name
                          << " is a secret: give it as @FILE or - (the first line of standard "
                             "input), never on the command line, where any account's process "
                             "listing shows it\n";
                return exitUsage;
            }
            if (!*secret) return exitUsage;
            values.emplace_back(std::move(**secret));
            continue;
        }
        auto parsed = client::parseArgument(method->arguments[i], arguments[i]);
        if (!parsed) {
            std::cerr << "ulvexctl: argument " << i + 1 << " ("
                      << protocol::wireTypeName(method->arguments[i])
                      << "): " << parsed.error().reason << "\n";
            return exitUsage;
        }
        values.push_back(std::move(*parsed));
    }
    // A reply is the outcome here, whatever it says: the raw values as on the wire.
    auto called = context.call(*method, values);
    if (!called.replied()) return ctl::noReply(called, context);
    if (context.json) {
        std::cout << ctl::toJSONText(called.outcome->values) << "\n";
    } else {
        for (const auto& value : called.outcome->values)
            std::cout << ctl::toText(value) << "\n";
    }
    return ctl::exitReply;
}

std::string serviceSocket() {
    return platform::paths::map(
        platform::xpc::serviceSocketPath(std::string(protocol::serviceName())));
}

// The process that exec'd us holds a connection to the service as one of our standard streams:
// whatever we wrote there would be its calls, heard as ours.
// Checked once per socket: nothing here changes the standard streams.
std::optional<int> refuseARelay() {
    static std::string cleared;
    const std::string socket = serviceSocket();
    if (!cleared.empty() && socket == cleared) return std::nullopt;
    auto fd = platform::client_guard::standardDescriptorConnectedTo(socket);
    if (!fd) {
        cleared = socket;
        return std::nullopt;
    }
    // Standard error itself may be that connection: then nothing is written to it.
    if (*fd != 2)
        std::cerr << "ulvexctl: standard " << (*fd == 0 ? "input" : "output")
                  << " is a connection to the helper's service; refusing to run\n";
    return exitUsage;
}

// The installed client's root is the one it lives in; a build's is chosen as given.
std::optional<std::string> chooseRoot(const std::optional<std::string>& given) {
    const auto& self = client::thisClient();
    if (!self.installed) {
        auto configured = platform::paths::configure(given);
        return configured ? std::nullopt : std::optional(configured.error().message);
    }
    if (self.root.empty())
        return "this copy (" + self.path +
               ") is installed set-group-ID outside an Applications folder; it talks to no helper";
    if (given && !given->empty()) {
        std::error_code error;
        auto named = std::filesystem::weakly_canonical(*given, error);
        if (error || named != std::filesystem::path(self.root))
            return "this is the installed client of " + self.root +
                   ", which talks only to the helper of that system: --system-root " + *given +
                   " is refused (use a build's ulvexctl for another system root)";
    }
    if (const char* env = std::getenv("ULVEX_SYSTEM_ROOT"); env != nullptr && *env != '\0') {
        std::error_code error;
        if (std::filesystem::weakly_canonical(env, error) != std::filesystem::path(self.root))
            std::cerr << "ulvexctl: ULVEX_SYSTEM_ROOT is ignored: the installed client talks only "
                         "to the helper of "
                      << self.root << "\n";
    }
    // Set at the start already, before the command line was read.
    return std::nullopt;
}

constexpr const char* exitStatuses =
    "Exit status: 0 done, or the query answered; 1 the helper refused or failed (its message on "
    "standard error), or the output could not be written; 2 a usage error or bad input (nothing "
    "was sent); 3 no reply (the helper is not running, did not admit this copy, or did not "
    "answer in time; after a request that changes something the helper may still carry it out, "
    "and the message names what shows the outcome); 4 `hardkill is-standing` could not tell. "
    "`call` exits 0 whenever a reply came. `ulvexctl help [SUBCOMMAND...]` prints this help or "
    "a subcommand's.";

// Edits from one name to the other, for "did you mean".
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The subcommands of a level, on standard error, with the nearest to `given` when it is close.
void explainChoices(CLI::App& level, const std::string& given) {
    const bool top = level.get_parent() == nullptr;
    const std::string where = top ? "ulvexctl" : "ulvexctl " + level.get_name();
    if (!given.empty() && given != "help") {
        std::cerr << "ulvexctl: " << (top ? "" : level.get_name() + " ") << "has no subcommand "
                  << given;
        std::string nearest;
        std::size_t best = 3;
        for (const auto* sub : level.get_subcommands({})) {
            std::size_t d = distance(given, sub->get_name());
            if (d < best || (sub->get_name().starts_with(given) && given.size() >= 2)) {
                best = std::min(d, best);
                nearest = sub->get_name();
            }
        }
        if (!nearest.empty()) std::cerr << " — did you mean " << where << " " << nearest << "?";
        std::cerr << "\n";
    }
    std::cerr << "Subcommands of " << where << ":\n";
    for (const auto* sub : level.get_subcommands({}))
        std::cerr << "  " << sub->get_name()
                  << std::string(22 - std::min<std::size_t>(21, sub->get_name().size()), ' ')
                  << sub->get_description() << "\n";
    std::cerr << "See " << where << " SUBCOMMAND --help.\n";
}

// The subcommands the parser entered, as typed: "hardkill on"; empty at the top.
std::string reachedPath(const CLI::App& cli) {
    std::string path;
    const CLI::App* level = &cli;
    for (;;) {
        const CLI::App* next = nullptr;
        for (const auto* sub : level->get_subcommands({}))
            if (sub->parsed()) next = sub;
        if (next == nullptr) return path;
        path += (path.empty() ? "" : " ") + next->get_name();
        level = next;
    }
}

// The parser's refusal in this tool's own words: the flag named, and where its help is.
int refuseParse(const CLI::App& cli, const CLI::ParseError& error) {
    std::string text = error.what();
    static constexpr std::string_view convert = "Could not convert: ";
    if (text.starts_with(convert)) {
        // "Could not convert: mtu = abc": every option that converts takes a number.
        auto equals = text.find(" = ");
        if (equals != std::string::npos)
            text = text.substr(convert.size(), equals - convert.size()) +
                   ": not a number: " + text.substr(equals + 3);
    }
    const std::string path = reachedPath(cli);
    std::cerr << "ulvexctl: " << text << " (see ulvexctl " << (path.empty() ? "" : path + " ")
              << "--help)\n";
    return exitUsage;
}

// The names above a level, for its usage line: "ulvexctl hardkill" for `hardkill on`.
std::string parentPath(const CLI::App& level) {
    std::string path;
    for (const auto* above = level.get_parent(); above != nullptr; above = above->get_parent())
        path = above->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

// `ulvexctl help [TOPIC...]`: the help of that level on standard output, as git does.
int printHelp(CLI::App& cli, const std::vector<std::string>& topic) {
    CLI::App* level = &cli;
    for (const auto& word : topic) {
        CLI::App* next = nullptr;
        for (auto* sub : level->get_subcommands({}))
            if (sub->get_name() == word) next = sub;
        if (next == nullptr) {
            explainChoices(*level, word);
            return exitUsage;
        }
        level = next;
    }
    std::cout << level->help(parentPath(*level));
    return ctl::exitReply;
}

// Text for the manual page, in roff: shown as it is, never read as a request.
std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

// `__manual`: every subcommand's help, as sections help2man adds to the manual page.
void printManualSections(const CLI::App& level, std::string& commands) {
    for (const auto* sub : level.get_subcommands({})) {
        const std::string path = parentPath(*sub) + " " + sub->get_name();
        commands +=
            ".SS \"" + roff(path) + "\"\n.nf\n" + roff(sub->help(parentPath(*sub))) + ".fi\n";
        printManualSections(*sub, commands);
    }
}

// `call --list`: every method of the table, its arguments and its reply.
void listProtocol() {
    for (const auto& method : protocol::methods()) {
        std::cout << method.name << " (";
        for (std::size_t i = 0; i < method.argumentCount; ++i)
            std::cout << (i ? ", " : "") << protocol::wireTypeName(method.arguments[i])
                      << (client::isSecretArgument(method, i) ? " [secret: @FILE or -]" : "");
        std::cout << ") -> (";
        for (std::size_t i = 0; i < method.replyCount; ++i)
            std::cout << (i ? ", " : "") << method.replyNames[i] << ": "
                      << protocol::wireTypeName(method.replies[i]);
        std::cout << ")\n";
    }
}

// The options before any subcommand.
struct GlobalOptions {
    std::optional<std::string> systemRoot;
    ctl::Context context;
};
void addGlobalOptions(CLI::App& app, GlobalOptions& global) {
    ctl::Option(app.add_option("--system-root", global.systemRoot,
                               "the simulated Mac whose helper to call (a build's ulvexctl only; "
                               "the installed client talks to the system it lives in)"))
        .directory();
    app.add_flag("--json", global.context.json,
                 "print one JSON object named after the reply's values (call: the raw array)");
    ctl::Option(app.add_option("--timeout", global.context.timeout,
                               "seconds to wait for the reply (default: the method's)"))
        .positive();
}

// `ulvexctl [GLOBAL OPTIONS] help [TOPIC...]`: the topic as written (the whole tree would read
// its words as subcommands and options to check), or absent when the line is not a call for
// help. A parser of the top level's options, unchecked, stops at the first other word.
std::optional<std::vector<std::string>> helpTopic(const CLI::App& cli, int argc, char** argv) {
    CLI::App line;
    line.set_help_flag();
    line.allow_extras();
    line.prefix_command();
    for (const auto* option : cli.get_options()) {
        const std::string names = option->get_name(false, true);
        if (option->get_expected_min() == 0)
            line.add_flag(names);
        else
            line.add_option(names);
    }
    try {
        line.parse(argc, argv);
    } catch (const CLI::ParseError&) {
        return std::nullopt;  // the whole parser names what is wrong
    }
    auto words = line.remaining();
    if (words.empty() || words.front() != "help") return std::nullopt;
    words.erase(words.begin());
    return words;
}

// Nothing here runs another program (no pager, no editor), and the installed copy talks only to
// the system it lives in; absent when the command line may be read.
std::optional<int> guardThisProcess() {
    platform::xpc::closeInheritedDescriptors();
    if (auto forbidden = platform::client_guard::forbidExec(); !forbidden) {
        std::cerr << "ulvexctl: cannot forbid running other programs: " << forbidden.error().message
                  << "\n";
        return exitUsage;
    }
    // Unread, an installed copy would pass for a build's and skip its guards.
    auto executable = platform::client_guard::thisExecutable();
    if (!executable) {
        std::cerr << "ulvexctl: cannot tell which copy of ulvexctl this is: "
                  << executable.error().message << "\n";
        return exitUsage;
    }
    client::setThisClient({executable->path, executable->installed, executable->root});
    if (client::thisClient().installed && !client::thisClient().root.empty()) {
        if (!platform::paths::setSystemRoot(client::thisClient().root)) return exitUsage;
        if (auto refused = refuseARelay()) return *refused;
    }
    return std::nullopt;
}

// The subcommands of ulvexctl itself: `call` and `completion`.
struct Builtins {
    CLI::App* call = nullptr;
    bool listMethods = false;
    CLI::App* completion = nullptr;
    std::string shell;
};
void addBuiltins(CLI::App& cli, Builtins& builtins) {
    auto* call = builtins.call = cli.add_subcommand("call", "call any method of the protocol");
    // SELECTOR and its arguments are taken as written: the parser would read "[]" or "-x".
    call->prefix_command();
    call->fallthrough(false);
    call->add_flag("--list", builtins.listMethods, "print every selector with its argument types");
    call->footer("Usage: ulvexctl call SELECTOR [--] [ARG...]; exits 0 whenever a reply came.");

    auto* completion = builtins.completion = cli.add_subcommand(
        "completion", "print a shell's completion for ulvexctl (bash, zsh, fish)");
    ctl::Option(completion->add_option("shell", builtins.shell, "the shell"))
        .required()
        .oneOf({"bash", "zsh", "fish"});
    completion->footer(
        "The script asks ulvexctl itself what fits, so it completes every subcommand, option, "
        "choice and selector the parser knows, and file names where a file is wanted.\n"
        "Example:\n  eval \"$(ulvexctl completion bash)\"\n  source <(ulvexctl completion zsh)\n"
        "  ulvexctl completion fish | source");
}

// `call [--list | SELECTOR [--] ARG...]`, once parsed.
int runCall(const GlobalOptions& global, const Builtins& builtins) {
    if (builtins.listMethods) {
        listProtocol();
        return ctl::exitReply;
    }
    std::vector<std::string> arguments = builtins.call->remaining();
    if (arguments.empty()) {
        std::cerr << "ulvexctl: call needs a SELECTOR (ulvexctl call --list shows them)\n";
        return exitUsage;
    }
    std::string selector = arguments.front();
    arguments.erase(arguments.begin());
    if (!arguments.empty() && arguments.front() == "--") arguments.erase(arguments.begin());
    if (auto error = chooseRoot(global.systemRoot)) return ctl::fail(exitUsage, *error);
    if (auto refused = refuseARelay()) return *refused;
    return callMethod(global.context, selector, arguments);
}

// The line chose no command, or words are left over: what fits there, on standard error.
int refuseLeftovers(CLI::App& cli, const ctl::CommandTree& tree,
                    const std::vector<std::string>& extras) {
    if (const auto* command = tree.chosen()) {
        const auto* parent = command->app->get_parent();
        std::cerr << "ulvexctl: unexpected " << extras.front() << " (see ulvexctl "
                  << (parent->get_parent() != nullptr ? parent->get_name() + " " : "")
                  << command->app->get_name() << " --help)\n";
        return exitUsage;
    }
    explainChoices(tree.reached(cli), extras.empty() ? std::string() : extras.front());
    return exitUsage;
}

int runCommandLine(int argc, char** argv) {
    if (auto refused = guardThisProcess()) return *refused;
    CLI::App cli{"ulvexctl: call the ULVEX Helper", "ulvexctl"};
    cli.footer(exitStatuses);
    cli.set_version_flag("--version", "ulvexctl for " + std::string(protocol::helperVersion()));
    cli.fallthrough();
    // An unknown subcommand is answered below, with the near miss named.
    cli.allow_extras();
    GlobalOptions global;
    addGlobalOptions(cli, global);
    Builtins builtins;
    addBuiltins(cli, builtins);
    ctl::CommandTree tree;
    tree.addTo(cli);

    // The shells' completion and the manual page (the first word, as their scripts call them)
    // and the help describe the whole tree.
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "__complete" || first == "__manual") {
        tree.setUpAll();
        if (first == "__manual") {
            std::string sections = "[COMMANDS]\n";
            printManualSections(cli, sections);
            std::cout << sections;
        } else {
            for (const auto& candidate :
                 ctl::completionsFor(cli, std::vector<std::string>(argv + 2, argv + argc)))
                std::cout << candidate << "\n";
        }
        return ctl::exitReply;
    }
    if (auto topic = helpTopic(cli, argc, argv)) {
        tree.setUpAll();
        return printHelp(cli, *topic);
    }
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        return refuseParse(cli, e);
    }
    if (builtins.call->parsed()) return runCall(global, builtins);
    if (builtins.completion->parsed()) {
        std::cout << ctl::completionScript(builtins.shell);
        return ctl::exitReply;
    }
    auto extras = cli.remaining(true);
    std::erase(extras, "--");  // what ends the options, not an argument
    const auto* command = tree.chosen();
    if (command == nullptr || !extras.empty()) return refuseLeftovers(cli, tree, extras);
    if (auto error = chooseRoot(global.systemRoot)) return ctl::fail(exitUsage, *error);
    if (auto refused = refuseARelay()) return *refused;
    return command->run(global.context);
}

}  // namespace

int main(int argc, char** argv) {
    ulvex::ctl::noteStandardOutput();
    return ulvex::ctl::finishStandardOutput(runCommandLine(argc, argv));
}
