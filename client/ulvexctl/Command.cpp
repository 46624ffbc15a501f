#include "Command.h"

#include <charconv>

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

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

std::string base64(const client::Bytes& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(n >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

nlohmann::json toJSON(const Value& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, client::Bytes>) {
                return nlohmann::json{{"base64", base64(v)}};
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

CommandGroupRegistration::CommandGroupRegistration(std::string name, std::string description) {
    groups()[std::move(name)] = std::move(description);
}

const std::map<std::string, std::string>& registeredGroups() {
    return groups();
}

Option& Option::required() {
    option_->required();
    return *this;
}

Option& Option::oneOf(std::vector<std::string> choices) {
    option_->check(CLI::IsMember(std::move(choices)));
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

std::optional<client::Outcome> Context::call(protocol::Selector selector,
                                             const client::List& arguments) const {
    return call(protocol::describe(selector), arguments);
}

std::optional<client::Outcome> Context::call(const protocol::MethodDescription& method,
                                             const client::List& arguments) const {
    auto connected = client::HelperClient::connect();
    if (auto* error = std::get_if<std::string>(&connected)) {
        std::cerr << "ulvexctl: " << *error << "\n";
        return std::nullopt;
    }
    return std::get<client::HelperClient>(connected).call(method, arguments, timeout);
}

std::string toText(const Value& value) {
    if (value.isNil()) return "(none)";
    if (const auto* text = value.get<std::string>()) return *text;
    if (const auto* bytes = value.get<client::Bytes>()) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out = "hex:";
        for (auto byte : *bytes) {
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        return out;
    }
    return toJSON(value).dump();
}

std::string toJSONText(const client::List& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values)
        array.push_back(toJSON(value));
    return array.dump();
}

bool flagAt(const client::List& values, std::size_t index) {
    const bool* flag = index < values.size() ? values[index].get<bool>() : nullptr;
    return flag != nullptr && *flag;
}

std::optional<std::string> textAt(const client::List& values, std::size_t index) {
    const std::string* text = index < values.size() ? values[index].get<std::string>() : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

std::optional<client::Bytes> readFileBytes(const std::string& path) {
    auto parsed = client::parseArgument(protocol::WireType::bytes, "@" + path);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "ulvexctl: " << *error << "\n";
        return std::nullopt;
    }
    return std::get<client::Bytes>(std::get<Value>(std::move(parsed)).storage);
}

int report(const std::optional<client::Outcome>& outcome, const Context& context,
           const ReadablePrinter& readable) {
    if (!outcome) return exitNoReply;
    if (!outcome->replied()) {
        std::cerr << "ulvexctl: " << outcome->reason << "\n";
        return exitNoReply;
    }
    if (context.json) {
        std::cout << toJSONText(outcome->values) << "\n";
    } else if (readable) {
        readable(outcome->values);
    } else {
        for (const auto& value : outcome->values)
            std::cout << toText(value) << "\n";
    }
    return exitReply;
}

}  // namespace ulvex::ctl
