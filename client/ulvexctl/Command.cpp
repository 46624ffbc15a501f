#include "Command.h"

#include <charconv>
#include <cstdlib>

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "UserFile.h"
#include "platform/encoding.h"
#include "platform/text.h"

namespace ulvex::ctl {
namespace {

using client::Value;

// A number above zero (or at least zero); the message names the bound instead of printing the
// largest double, as the library's own range check does.
CLI::Validator numberAtLeast(double floor, bool inclusive) {
    std::string name = inclusive ? "NONNEGATIVE" : "POSITIVE";
    return CLI::Validator(
        [floor, inclusive](std::string& text) -> std::string {
            double value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            bool fits = error == std::errc() && end == text.data() + text.size() &&
                        (inclusive ? value >= floor : value > floor);
            if (fits) return {};
            return "must be a number " + std::string(inclusive ? "of 0 or more" : "above 0") +
                   ", not " + text;
        },
        name);
}

std::vector<RegisteredCommand>& registry() {
    static std::vector<RegisteredCommand> commands;
    return commands;
}

std::map<std::string, std::string>& groups() {
    static std::map<std::string, std::string> descriptions;
    return descriptions;
}

std::map<std::string, std::string>& groupExamples() {
    static std::map<std::string, std::string> examples;
    return examples;
}

nlohmann::json toJSON(const Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, client::Bytes>) {
                return nlohmann::json{{"base64", platform::encoding::base64(v)}};
            } else if constexpr (std::is_same_v<T, client::List>) {
                nlohmann::json array = nlohmann::json::array();
                for (const auto& item : v)
                    array.push_back(toJSON(item));
                return array;
            } else {
                return v;
            }
        },
        value.storage);
}

}  // namespace

CommandRegistration::CommandRegistration(std::string name, std::string description, Setup setup) {
    registry().push_back({std::move(name), std::move(description), std::move(setup)});
}

const std::vector<RegisteredCommand>& registeredCommands() {
    return registry();
}

CommandGroupRegistration::CommandGroupRegistration(std::string name, std::string description,
                                                   std::string examples) {
    groupExamples()[name] = std::move(examples);
    groups()[std::move(name)] = std::move(description);
}

const std::map<std::string, std::string>& registeredGroups() {
    return groups();
}

const std::map<std::string, std::string>& registeredGroupExamples() {
    return groupExamples();
}

Option& Option::required() {
    option_->required();
    return *this;
}

namespace {
std::map<const CLI::Option*, std::vector<std::string>>& choices() {
    static std::map<const CLI::Option*, std::vector<std::string>> byOption;
    return byOption;
}
}  // namespace

namespace {

void setUp(AddedCommand& command) {
    if (command.run) return;
    Subcommand options(*command.app);
    command.run = command.registered->setup(options);
}

}  // namespace

void CommandTree::addTo(CLI::App& cli) {
    std::map<std::string, CLI::App*> named;
    for (const auto& command : registeredCommands()) {
        CLI::App* parent = &cli;
        std::string name = command.name;
        if (auto space = name.find(' '); space != std::string::npos) {
            std::string group = name.substr(0, space);
            if (!named.count(group)) {
                auto described = registeredGroups().find(group);
                named[group] = cli.add_subcommand(
                    group, described == registeredGroups().end() ? "" : described->second);
                named[group]->fallthrough();
                if (auto examples = registeredGroupExamples().find(group);
                    examples != registeredGroupExamples().end())
                    named[group]->footer("Examples:\n" + examples->second);
                groups.push_back(named[group]);
            }
            parent = named[group];
            name = name.substr(space + 1);
        }
        commands.push_back({parent->add_subcommand(name, command.description), &command, {}});
    }
    for (auto& command : commands)
        command.app->preparse_callback([&command](std::size_t) { setUp(command); });
}

void CommandTree::setUpAll() {
    for (auto& command : commands)
        setUp(command);
}

const AddedCommand* CommandTree::chosen() const {
    const AddedCommand* chosen = nullptr;
    for (const auto& command : commands)
        if (command.app->parsed()) chosen = &command;
    return chosen;
}

CLI::App& CommandTree::reached(CLI::App& cli) const {
    CLI::App* level = &cli;
    for (auto* group : groups)
        if (group->parsed()) level = group;
    return *level;
}

const std::vector<std::string>* choicesOf(const CLI::Option* option) {
    auto found = choices().find(option);
    return found == choices().end() ? nullptr : &found->second;
}

Option& Option::oneOf(std::vector<std::string> allowed) {
    choices()[option_] = allowed;
    option_->check(CLI::IsMember(std::move(allowed)));
    return *this;
}

Option& Option::file() {
    option_->type_name("FILE");
    return *this;
}

Option& Option::directory() {
    option_->type_name("DIR");
    return *this;
}

Option& Option::positive() {
    option_->check(numberAtLeast(0, false));
    return *this;
}

Option& Option::nonNegative() {
    option_->check(numberAtLeast(0, true));
    return *this;
}

Option& Option::range(std::int64_t low, std::int64_t high) {
    const std::string bounds = std::to_string(low) + "…" + std::to_string(high);
    const CLI::Range inRange(low, high);
    // The library names the flag before the message.
    option_->check(CLI::Validator(
        [inRange, bounds](std::string& text) -> std::string {
            std::string checked = text;
            if (inRange(checked).empty()) return {};
            return "must be " + bounds + ", not " + text;
        },
        "[" + bounds + "]"));
    return *this;
}

Option Subcommand::addOption(std::string name, std::string& value, std::string description) {
    return Option(app_->add_option(std::move(name), value, std::move(description)));
}

Option Subcommand::addOption(std::string name, std::optional<std::string>& value,
                             std::string description) {
    return Option(app_->add_option(std::move(name), value, std::move(description)));
}

Option Subcommand::addOption(std::string name, std::vector<std::string>& values,
                             std::string description) {
    return Option(app_->add_option(std::move(name), values, std::move(description)));
}

Option Subcommand::addOption(std::string name, std::int64_t& value, std::string description) {
    return Option(app_->add_option(std::move(name), value, std::move(description)));
}

Option Subcommand::addOption(std::string name, std::optional<std::int64_t>& value,
                             std::string description) {
    return Option(app_->add_option(std::move(name), value, std::move(description)));
}

Option Subcommand::addOption(std::string name, double& value, std::string description) {
    return Option(app_->add_option(std::move(name), value, std::move(description)));
}

Option Subcommand::addFlag(std::string name, bool& value, std::string description) {
    return Option(app_->add_flag(std::move(name), value, std::move(description)));
}

void Subcommand::footer(std::string text) {
    app_->footer(std::move(text));
}

Subcommand Subcommand::addSubcommand(std::string name, std::string description) {
    return Subcommand(*app_->add_subcommand(std::move(name), std::move(description)));
}

void Subcommand::requireSubcommand() {
    app_->require_subcommand(1);
}

bool Subcommand::parsed() const {
    return app_->parsed();
}

const client::List& Called::values() const {
    static const client::List none;
    return replied() ? outcome->values : none;
}

Called Context::call(protocol::Selector selector, const client::List& arguments) const {
    return call(protocol::describe(selector), arguments);
}

Called Context::call(const protocol::MethodDescription& method,
                     const client::List& arguments) const {
    if (!connection_ && !connectionFailed_) {
        auto connected = client::HelperClient::connect();
        if (!connected) {
            unreachable_ = client::connectionHint(connected.error().reason);
            connectionFailed_ = true;
        } else {
            connection_ = std::make_shared<client::HelperClient>(std::move(*connected));
        }
    }
    if (!connection_) return Called{&method, std::nullopt, unreachable_};
    return Called{&method, connection_->call(method, arguments, timeout), {}};
}

int fail(int status, const std::string& reason) {
    std::cerr << "ulvexctl: " << reason << "\n";
    return status;
}

std::string outcomeCommand(protocol::Selector selector) {
    using protocol::Selector;
    switch (selector) {
        case Selector::setHardKill:
            return "ulvexctl hardkill status";
        case Selector::setLANIsolation:
            return "ulvexctl lan-isolation status";
        case Selector::uninstallSelf:
        case Selector::selfTerminate:
            return "ulvexctl ping";
        case Selector::setServiceOrder:
            return "ulvexctl service list-order";
        case Selector::installTrustedCA:
        case Selector::removeTrustedCA:
            return "security dump-trust-settings -d";
        case Selector::installVPNIdentity:
        case Selector::releaseVPNIdentity:
            return "security find-identity /Library/Keychains/System.keychain";
        case Selector::applyIPv4:
        case Selector::applyIPv6:
            return "networksetup -getinfo SERVICE";
        case Selector::setWiFiPower:
            return "networksetup -getairportpower DEVICE";
        case Selector::addPreferredWiFiNetwork:
            return "networksetup -listpreferredwirelessnetworks DEVICE";
        case Selector::setRawInterfaceMTU:
        case Selector::setInterfaceMTU:
        case Selector::setInterfaceHoldUntilNeeded:
        case Selector::restoreDriverProvisionedInterface:
            return "ifconfig INTERFACE";
        default:
            return {};
    }
}

int noReply(const Called& called, const Context& context) {
    std::string reason =
        called.outcome ? client::replyHint(called.outcome->reason) : called.unreachable;
    if (reason.empty()) reason = "no reply";
    // Sent, and then nothing heard: the helper may be carrying it out still (a timeout), or
    // have carried out part of it before the connection dropped.
    const std::string check = called.method ? outcomeCommand(called.method->selector) : "";
    const bool maybeCarriedOut =
        !check.empty() && called.outcome &&
        (called.outcome->kind == client::Outcome::Kind::noReply || client::thisClient().installed);
    std::string note;
    if (maybeCarriedOut)
        note = "the request was sent: the helper may still carry it out — " + check +
               " shows the outcome";
    std::cerr << "ulvexctl: " << reason << (note.empty() ? "" : "; " + note) << "\n";
    if (context.json) {
        nlohmann::ordered_json object;
        object["error"] = reason;
        object["replied"] = false;
        object["requestSent"] = called.outcome.has_value();
        object["mayStillBeCarriedOut"] = maybeCarriedOut;
        object["outcomeCommand"] =
            check.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(check);
        std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return exitNoReply;
}

std::string toText(const Value& value) {
    if (value.isNil()) return "(none)";
    if (const auto* text = value.get<std::string>()) return *text;
    if (const auto* bytes = value.get<client::Bytes>()) return "hex:" + platform::text::hex(*bytes);
    return toJSON(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string toJSONText(const client::List& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values)
        array.push_back(toJSON(value));
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string toJSONObjectText(const Fields& fields) {
    // In the table's order, as a person reads the reply.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [name, value] : fields)
        object[name] = toJSON(value);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Fields namedValues(const protocol::MethodDescription& method, const client::List& values,
                   const Fields& extra) {
    Fields fields;
    for (std::size_t i = 0; i < method.replyCount; ++i)
        fields.emplace_back(std::string(method.replyNames[i]),
                            i < values.size() ? values[i] : Value());
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

namespace {

const Value* named(const protocol::MethodDescription& method, const client::List& values,
                   std::string_view name) {
    for (std::size_t i = 0; i < method.replyCount && i < values.size(); ++i)
        if (method.replyNames[i] == name) return &values[i];
    return nullptr;
}

}  // namespace

bool failed(const protocol::MethodDescription& method, const client::List& values) {
    if (const auto* success = named(method, values, "success")) {
        const bool* flag = success->get<bool>();
        return flag == nullptr || !*flag;
    }
    const auto* error = named(method, values, "error");
    return error != nullptr && !error->isNil();
}

std::string failureText(const protocol::MethodDescription& method, const client::List& values) {
    for (std::string_view name : {"error", "message"})
        if (const auto* value = named(method, values, name))
            if (const auto* text = value->get<std::string>()) return *text;
    return "the helper gave no reason";
}

std::size_t Reply::indexOf(ReplyName name) const {
    for (std::size_t i = 0; i < method_->replyCount; ++i)
        if (method_->replyNames[i] == name.view()) return i;
    std::cerr << "ulvexctl: the reply of " << method_->name << " has no value named " << name.view()
              << "\n";
    std::abort();
}

const client::Value& Reply::value(ReplyName name) const {
    static const client::Value nil;
    const std::size_t index = indexOf(name);
    return index < values_->size() ? (*values_)[index] : nil;
}

bool Reply::flag(ReplyName name) const {
    const bool* flag = value(name).get<bool>();
    return flag != nullptr && *flag;
}

std::optional<std::string> Reply::text(ReplyName name) const {
    const std::string* text = value(name).get<std::string>();
    if (text == nullptr) return std::nullopt;
    return *text;
}

std::optional<std::int64_t> Reply::integer(ReplyName name) const {
    const std::int64_t* n = value(name).get<std::int64_t>();
    if (n == nullptr) return std::nullopt;
    return *n;
}

std::optional<double> Reply::number(ReplyName name) const {
    const double* n = value(name).get<double>();
    if (n == nullptr) return std::nullopt;
    return *n;
}

const client::Bytes* Reply::bytes(ReplyName name) const {
    return value(name).get<client::Bytes>();
}

void ShownReply::set(ReplyName name, client::Value value) {
    const std::size_t index = indexOf(name);
    if (index < shown_->size()) (*shown_)[index] = std::move(value);
}

Value linesOf(const Value& text) {
    const auto* whole = text.get<std::string>();
    if (whole == nullptr) return Value();
    client::List lines;
    std::size_t start = 0;
    while (start < whole->size()) {
        auto end = whole->find('\n', start);
        if (end == std::string::npos) end = whole->size();
        lines.emplace_back(whole->substr(start, end - start));
        start = end + 1;
    }
    return Value(std::move(lines));
}

std::optional<client::Bytes> readFileBytes(const std::string& path, std::size_t limit) {
    auto read = client::readUserFile(path, limit);
    if (!read) {
        fail(exitUsage, "cannot read " + path + ": " + read.error().message);
        return std::nullopt;
    }
    return client::Bytes(read->begin(), read->end());
}

int report(const Called& called, const Context& context, const Presentation& presentation) {
    if (!called.replied()) return noReply(called, context);
    const auto& method = *called.method;
    const auto& values = called.outcome->values;
    const bool refused = failed(method, values);
    if (context.json) {
        client::List shown = values;
        Fields extra;
        ShownReply named(method, shown);
        if (presentation.json) presentation.json(named, extra);
        std::cout << toJSONObjectText(namedValues(method, shown, extra)) << "\n";
    } else if (!refused) {
        if (presentation.readable) {
            presentation.readable(called.reply());
        } else {
            for (const auto& value : values)
                std::cout << toText(value) << "\n";
        }
    }
    if (!refused) return exitReply;
    return fail(exitRefused, presentation.failure ? presentation.failure(called.reply())
                                                  : failureText(method, values));
}

}  // namespace ulvex::ctl
