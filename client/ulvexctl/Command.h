#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UlvexClient.h"

// Only Command.cpp, Completion.cpp and main.cpp see the command-line parser: its header alone
// costs every file that includes it seconds of compile time.
namespace CLI {
class App;
class Option;
}  // namespace CLI

// The subcommands of ulvexctl. Each file of this folder registers its own from a static object:
// it adds its options to the subcommand it is given and returns what runs when it was chosen.
namespace ulvex::ctl {

// The exit status is the outcome.
inline constexpr int exitReply = 0;    // done, or the query answered (`call`: any reply)
inline constexpr int exitRefused = 1;  // the helper refused or failed
inline constexpr int exitUsage = 2;    // a usage error, bad input included
inline constexpr int exitNoReply = 3;  // not running, refused admission, invalidated, no reply
// `hardkill is-standing` alone: 0 standing, 1 not, and this when it could not tell.
inline constexpr int exitNotKnown = 4;

// Named only when a reply value's name is in no method's reply: naming it in a constant
// expression stops the build with its name in the message.
void noReplyOfTheProtocolHasThisValue();

// A reply value's name, checked at compile time against the protocol table (a name no reply has
// does not build); which method's reply holds it is checked where it is read.
class ReplyName {
  public:
    consteval ReplyName(const char* name) : name_(name) {
        for (const auto& method : protocol::methods())
            for (std::size_t i = 0; i < method.replyCount; ++i)
                if (method.replyNames[i] == name_) return;
        noReplyOfTheProtocolHasThisValue();
    }
    std::string_view view() const { return name_; }

  private:
    std::string_view name_;
};

// A reply's values by the names the protocol table gives them, with the table's types (the client
// checked them). A name the method's reply lacks is this program's fault: it stops, naming both.
class Reply {
  public:
    Reply(const protocol::MethodDescription& method, const client::List& values)
        : method_(&method), values_(&values) {}

    bool flag(ReplyName name) const;
    std::optional<std::string> text(ReplyName name) const;
    std::optional<std::int64_t> integer(ReplyName name) const;
    std::optional<double> number(ReplyName name) const;
    const client::Bytes* bytes(ReplyName name) const;
    // The value itself (nil when the reply is short).
    const client::Value& value(ReplyName name) const;

    const protocol::MethodDescription& method() const { return *method_; }
    const client::List& values() const { return *values_; }

  protected:
    // Where `name` sits in the method's reply.
    std::size_t indexOf(ReplyName name) const;

  private:
    const protocol::MethodDescription* method_;
    const client::List* values_;
};

// A reply's values as a subcommand's JSON object shows them, each replaced by name.
class ShownReply : public Reply {
  public:
    ShownReply(const protocol::MethodDescription& method, client::List& values)
        : Reply(method, values), shown_(&values) {}
    void set(ReplyName name, client::Value value);

  private:
    client::List* shown_;
};

// One call: the method, and its outcome.
struct Called {
    const protocol::MethodDescription* method = nullptr;
    std::optional<client::Outcome> outcome;  // absent: no connection
    std::string unreachable;                 // why there is no connection

    bool replied() const { return outcome && outcome->replied(); }
    // The reply's values (empty without a reply).
    const client::List& values() const;
    // The reply's values by name (none without a reply).
    Reply reply() const { return Reply(*method, values()); }
};

// What every subcommand shares: the global options and the way to the helper.
struct Context {
    bool json = false;
    std::optional<double> timeout;

    // Calls `selector` with `arguments` (typed as the table says), on one connection made at
    // the first call.
    Called call(protocol::Selector selector, const client::List& arguments) const;
    Called call(const protocol::MethodDescription& method, const client::List& arguments) const;

  private:
    mutable std::shared_ptr<client::HelperClient> connection_;
    mutable bool connectionFailed_ = false;
    mutable std::string unreachable_;
};

// Named values beside the reply's in a subcommand's JSON object.
using Fields = std::vector<std::pair<std::string, client::Value>>;

// How a readable subcommand shows its reply.
struct Presentation {
    // Standard output for a request done or a query answered; by default each value on a line.
    std::function<void(const Reply& reply)> readable;
    // Standard error for a refusal or failure; by default the reply's error (or message).
    std::function<std::string(const Reply& reply)> failure;
    // The values as the JSON object holds them (e.g. -1 as null, line-wise text as a list), and
    // fields to add.
    std::function<void(ShownReply& shown, Fields& extra)> json;
};

// Whether a reply is a refusal or failure: a "success" of false, else an "error" present.
bool failed(const protocol::MethodDescription& method, const client::List& values);
// The reply's error (or message), or a note that it gave none.
std::string failureText(const protocol::MethodDescription& method, const client::List& values);

// Prints the outcome and returns the exit status: with --json one object named after the
// reply's values (the same shape whatever the outcome), else `readable` or the failure on
// standard error.
int report(const Called& called, const Context& context, const Presentation& presentation = {});
inline int report(const Called& called, const Context& context,
                  std::function<void(const Reply&)> readable) {
    return report(called, context, Presentation{std::move(readable), nullptr, nullptr});
}
// Without the helper: prints the reason on standard error with the prefix, returns `status`.
int fail(int status, const std::string& reason);
// No reply (no connection, none in time, the connection dropped): the reason on standard error,
// and with --json an error object on standard output; once a request that changes something
// was sent, both say that the helper may still carry it out and what shows the outcome. Returns
// exitNoReply.
int noReply(const Called& called, const Context& context);
// The command that shows what a request of this method did, or empty for a query.
std::string outcomeCommand(protocol::Selector selector);

// One value as a person reads it; the reply array as JSON; an object of named values as JSON.
std::string toText(const client::Value& value);
std::string toJSONText(const client::List& values);
std::string toJSONObjectText(const Fields& fields);
// The reply's values named after the table, then `extra`.
Fields namedValues(const protocol::MethodDescription& method, const client::List& values,
                   const Fields& extra = {});

// A text's lines, without their line ends; an absent text stays absent.
client::Value linesOf(const client::Value& text);

// A user's file whole, through the bounded reader (regular files only, at most `limit` bytes);
// absent after the reason was printed.
std::optional<client::Bytes> readFileBytes(const std::string& path, std::size_t limit);

// One option or positional of a subcommand, refined where it is added.
class Option {
  public:
    explicit Option(CLI::Option* option) : option_(option) {}
    Option& required();
    // The value must be one of `choices`; the help lists them.
    Option& oneOf(std::vector<std::string> choices);
    Option& positive();
    Option& nonNegative();
    // A whole number from `low` to `high`; the refusal names the flag and the bounds.
    Option& range(std::int64_t low, std::int64_t high);
    // The value names a file (or, for a directory, a directory): the help and the shells'
    // completion say so.
    Option& file();
    Option& directory();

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

// The values `oneOf` allows an option, for the completion; absent for any other option.
const std::vector<std::string>* choicesOf(const CLI::Option* option);

using Runner = std::function<int(const Context&)>;
using Setup = std::function<Runner(Subcommand& subcommand)>;

// A name of two words ("service ipv4") is a subcommand of the group named by the first.
struct CommandRegistration {
    CommandRegistration(std::string name, std::string description, Setup setup);
};
// What a group's own help says: its description, and the examples its help ends with.
struct CommandGroupRegistration {
    CommandGroupRegistration(std::string name, std::string description, std::string examples);
};

struct RegisteredCommand {
    std::string name;
    std::string description;
    Setup setup;
};
const std::vector<RegisteredCommand>& registeredCommands();
// Group name -> description; group name -> examples.
const std::map<std::string, std::string>& registeredGroups();
const std::map<std::string, std::string>& registeredGroupExamples();

// The registered commands in the parser. A command's options are added when the parser reaches
// it (building all of them was most of the start), or all at once for what describes the tree.
struct AddedCommand {
    CLI::App* app = nullptr;
    const RegisteredCommand* registered = nullptr;
    Runner run;  // once set up
};
struct CommandTree {
    std::vector<AddedCommand> commands;
    std::vector<CLI::App*> groups;

    // Adds the groups and the commands to `cli`, each set up when the parser reaches it; the
    // tree must not be moved afterwards.
    void addTo(CLI::App& cli);
    void setUpAll();
    // The command the line chose, and the level it reached (a group, or the top).
    const AddedCommand* chosen() const;
    CLI::App& reached(CLI::App& cli) const;
};

}  // namespace ulvex::ctl
