#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvexClient.h"

// Only Command.cpp and main.cpp see the command-line parser: its header alone costs every file
// that includes it seconds of compile time.
namespace CLI {
class App;
class Option;
}  // namespace CLI

// The subcommands of ulvexctl. Each file of this folder registers its own from a static object:
// it adds its options to the subcommand it is given and returns what runs when it was chosen.
namespace ulvex::ctl {

inline constexpr int exitReply = 0;
inline constexpr int exitUsage = 2;
inline constexpr int exitNoReply = 3;

// What every subcommand shares: the global options and the way to the helper.
struct Context {
    bool json = false;
    std::optional<double> timeout;

    // Connects and calls `selector` with `arguments` (typed as the table says); the outcome, or
    // absent after the connection failure was printed.
    std::optional<client::Outcome> call(protocol::Selector selector,
                                        const client::List& arguments) const;
    std::optional<client::Outcome> call(const protocol::MethodDescription& method,
                                        const client::List& arguments) const;
};

// Prints the outcome: the reply array with --json, else each value on a line of its own, or
// through `readable` when given. Returns the exit status.
using ReadablePrinter = std::function<void(const client::List& values)>;
int report(const std::optional<client::Outcome>& outcome, const Context& context,
           const ReadablePrinter& readable = nullptr);

// One value as a person reads it; the reply array as JSON.
std::string toText(const client::Value& value);
std::string toJSONText(const client::List& values);

// Reply values by position, with the table's types (the client checked them).
bool flagAt(const client::List& values, std::size_t index);
std::optional<std::string> textAt(const client::List& values, std::size_t index);

// A file's whole contents as bytes; absent after the reason was printed.
std::optional<client::Bytes> readFileBytes(const std::string& path);

// One option or positional of a subcommand, refined where it is added.
class Option {
  public:
    explicit Option(CLI::Option* option) : option_(option) {}
    Option& required();
    // The value must be one of `choices`; the help lists them.
    Option& oneOf(std::vector<std::string> choices);
    Option& positive();
    Option& nonNegative();

  private:
    CLI::Option* option_;
};

// The subcommand a command adds its options to. A name starting with "-" is an option
// ("-o,--output"), any other a positional; the variable receives the value once parsed.
class Subcommand {
  public:
    explicit Subcommand(CLI::App& app) : app_(&app) {}
    Option addOption(std::string name, std::string& value, std::string description);
    Option addOption(std::string name, std::optional<std::string>& value, std::string description);
    Option addOption(std::string name, std::vector<std::string>& values, std::string description);
    Option addOption(std::string name, std::int64_t& value, std::string description);
    Option addOption(std::string name, std::optional<std::int64_t>& value, std::string description);
    Option addOption(std::string name, double& value, std::string description);
    Option addFlag(std::string name, bool& value, std::string description);
    // The help's last lines (examples, notes).
    void footer(std::string text);
    Subcommand addSubcommand(std::string name, std::string description);
    // Exactly one of its own subcommands must be chosen.
    void requireSubcommand();
    // Whether the command line chose this subcommand (once parsed).
    bool parsed() const;

  private:
    CLI::App* app_;
};

using Runner = std::function<int(const Context&)>;
using Setup = std::function<Runner(Subcommand& subcommand)>;

// A name of two words ("service ipv4") is a subcommand of the group named by the first.
struct CommandRegistration {
    CommandRegistration(std::string name, std::string description, Setup setup);
};
// What a group's own help says.
struct CommandGroupRegistration {
    CommandGroupRegistration(std::string name, std::string description);
};

struct RegisteredCommand {
    std::string name;
    std::string description;
    Setup setup;
};
const std::vector<RegisteredCommand>& registeredCommands();
// Group name -> description.
const std::map<std::string, std::string>& registeredGroups();

}  // namespace ulvex::ctl
