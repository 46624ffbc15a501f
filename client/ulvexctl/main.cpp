// ulvexctl: calls the helper's methods from the command line.
//   exit 0: a reply arrived; 3: the connection was invalidated or no reply came; 2: usage error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "UlvexClient.h"
#include "platform/paths.h"
#include "platform/xpc_client.h"

namespace {

using namespace ulvex;
using ctl::exitNoReply;
using ctl::exitUsage;

// `call SELECTOR ARG...`: each argument typed by the table.
int callMethod(const ctl::Context& context, const std::string& selector,
               const std::vector<std::string>& arguments) {
    const auto* method = protocol::findMethod(selector);
    if (method == nullptr) {
        std::cerr << "ulvexctl: no method " << selector << " in the protocol\n";
        return exitUsage;
    }
    if (arguments.size() != method->argumentCount) {
        std::cerr << "ulvexctl: " << method->name << " takes " << method->argumentCount
                  << " argument(s), " << arguments.size() << " given\n";
        return exitUsage;
    }
    client::List values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        auto parsed = client::parseArgument(method->arguments[i], arguments[i]);
        if (auto* error = std::get_if<std::string>(&parsed)) {
            std::cerr << "ulvexctl: argument " << i + 1 << " ("
                      << protocol::wireTypeName(method->arguments[i]) << "): " << *error << "\n";
            return exitUsage;
        }
        values.push_back(std::move(std::get<client::Value>(parsed)));
    }
    return ctl::report(context.call(*method, values), context);
}

}  // namespace

int main(int argc, char** argv) {
    platform::xpc::closeInheritedDescriptors();
    CLI::App cli{"ulvexctl: call the ULVEX Helper"};
    cli.require_subcommand(1);
    cli.fallthrough();
    std::optional<std::string> systemRoot;
    ctl::Context context;
    cli.add_option("--system-root", systemRoot, "the simulated Mac whose helper to call");
    cli.add_flag("--json", context.json, "print the reply as one JSON array");
    ctl::Option(cli.add_option("--timeout", context.timeout,
                               "seconds to wait for the reply (default: the method's)"))
        .positive();

    auto* call = cli.add_subcommand("call", "call any method of the protocol");
    std::string selector;
    call->add_option("selector", selector, "the method's selector")->required();
    call->add_option("arguments", "its arguments, typed by the protocol table (after --)");

    std::vector<std::pair<CLI::App*, ctl::Runner>> commands;
    std::map<std::string, CLI::App*> groups;
    for (const auto& command : ctl::registeredCommands()) {
        CLI::App* parent = &cli;
        std::string name = command.name;
        if (auto space = name.find(' '); space != std::string::npos) {
            std::string group = name.substr(0, space);
            if (!groups.count(group)) {
                auto described = ctl::registeredGroups().find(group);
                groups[group] = cli.add_subcommand(
                    group, described == ctl::registeredGroups().end() ? "" : described->second);
                groups[group]->require_subcommand(1);
            }
            parent = groups[group];
            name = name.substr(space + 1);
        }
        auto* subcommand = parent->add_subcommand(name, command.description);
        ctl::Subcommand options(*subcommand);
        commands.emplace_back(subcommand, command.setup(options));
    }

    // The method's arguments are taken as written: the parser would read "[]" or "-x" itself.
    std::vector<std::string> arguments;
    int parsed = argc;
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i];
        if (token == "--system-root" || token == "--timeout") {
            ++i;
        } else if (token == "call") {
            parsed = std::min(argc, i + 2);
            arguments.assign(argv + parsed, argv + argc);
            if (!arguments.empty() && arguments.front() == "--") arguments.erase(arguments.begin());
            break;
        } else if (token.rfind("-", 0) != 0) {
            break;
        }
    }

    try {
        cli.parse(parsed, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return exitUsage;
    }

    if (auto error = platform::paths::configure(systemRoot)) {
        std::cerr << "ulvexctl: " << *error << "\n";
        return exitUsage;
    }

    if (call->parsed()) return callMethod(context, selector, arguments);
    for (const auto& [subcommand, run] : commands)
        if (subcommand->parsed()) return run(context);
    return exitNoReply;
}
