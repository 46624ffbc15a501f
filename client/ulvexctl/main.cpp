// ulvexctl: calls the helper's methods from the command line.
//   exit 0: a reply arrived; 3: the connection was invalidated or no reply came; 2: usage error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "UlvexClient.h"
#include "platform/paths.h"

namespace {

using namespace ulvex;
using client::Value;

constexpr int exitReply = 0;
constexpr int exitUsage = 2;
constexpr int exitNoReply = 3;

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

int report(const client::Outcome& outcome, bool json) {
    if (!outcome.replied()) {
        std::cerr << "ulvexctl: " << outcome.reason << "\n";
        return exitNoReply;
    }
    if (json) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& value : outcome.values)
            array.push_back(toJSON(value));
        std::cout << array.dump() << "\n";
    } else {
        for (const auto& value : outcome.values)
            std::cout << toText(value) << "\n";
    }
    return exitReply;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"ulvexctl: call the ULVEX Helper"};
    cli.require_subcommand(1);
    cli.fallthrough();
    std::optional<std::string> systemRoot;
    bool json = false;
    std::optional<double> timeout;
    cli.add_option("--system-root", systemRoot, "the simulated Mac whose helper to call");
    cli.add_flag("--json", json, "print the reply as one JSON array");
    cli.add_option("--timeout", timeout, "seconds to wait for the reply (default: the method's)")
        ->check(CLI::PositiveNumber);

    auto* call = cli.add_subcommand("call", "call any method of the protocol");
    std::string selector;
    call->add_option("selector", selector, "the method's selector")->required();
    call->add_option("arguments", "its arguments, typed by the protocol table (after --)");
    auto* ping = cli.add_subcommand("ping", "the helper's version");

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

    const protocol::MethodDescription* method = nullptr;
    client::List values;
    if (ping->parsed()) {
        method = &protocol::describe(protocol::Selector::ping);
    } else {
        method = protocol::findMethod(selector);
        if (method == nullptr) {
            std::cerr << "ulvexctl: no method " << selector << " in the protocol\n";
            return exitUsage;
        }
        if (arguments.size() != method->argumentCount) {
            std::cerr << "ulvexctl: " << method->name << " takes " << method->argumentCount
                      << " argument(s), " << arguments.size() << " given\n";
            return exitUsage;
        }
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            auto parsed = client::parseArgument(method->arguments[i], arguments[i]);
            if (auto* error = std::get_if<std::string>(&parsed)) {
                std::cerr << "ulvexctl: argument " << i + 1 << " ("
                          << protocol::wireTypeName(method->arguments[i]) << "): " << *error
                          << "\n";
                return exitUsage;
            }
            values.push_back(std::move(std::get<Value>(parsed)));
        }
    }

    auto connected = client::HelperClient::connect();
    if (auto* error = std::get_if<std::string>(&connected)) {
        std::cerr << "ulvexctl: " << *error << "\n";
        return exitNoReply;
    }
    auto& helper = std::get<client::HelperClient>(connected);
    return report(helper.call(*method, values, timeout), json);
}
