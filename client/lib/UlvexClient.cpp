#include "UlvexClient.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "UserFile.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ulvex::client {
namespace {

using protocol::WireType;

bool fits(WireType type, const Value& value) {
    switch (type) {
        case WireType::text:
            return value.get<std::string>() != nullptr;
        case WireType::integer:
            return value.get<std::int64_t>() != nullptr;
        case WireType::boolean:
            return value.get<bool>() != nullptr;
        case WireType::double_:
            return value.get<double>() != nullptr || value.get<std::int64_t>() != nullptr;
        case WireType::bytes:
            return value.get<Bytes>() != nullptr;
        case WireType::list: {
            const auto* list = value.get<List>();
            if (list == nullptr) return false;
            for (const auto& item : *list)
                if (item.get<std::string>() == nullptr) return false;
            return true;
        }
        case WireType::optionalNumber:
            return value.isNil() || value.get<std::int64_t>() != nullptr;
        case WireType::optionalText:
            return value.isNil() || value.get<std::string>() != nullptr;
        case WireType::optionalBytes:
            return value.isNil() || value.get<Bytes>() != nullptr;
    }
    return false;
}

Unexpected<ClientFailure> refused(std::string reason) {
    return failWith(ClientFailure{std::move(reason)});
}

template <typename Types>
ClientResult<> checkValues(std::string_view what, std::string_view selector, const Types& types,
                           std::size_t count, const List& values) {
    if (values.size() != count)
        return refused(std::string(selector) + " " + std::string(what) + " " +
                       std::to_string(count) + " value(s), not " + std::to_string(values.size()));
    for (std::size_t i = 0; i < count; ++i) {
        if (!fits(types[i], values[i]))
            return refused("value " + std::to_string(i + 1) + " of " + std::string(selector) +
                           " is " + std::string(platform::xpc::typeName(values[i])) + ", not " +
                           std::string(protocol::wireTypeName(types[i])));
    }
    return {};
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    return platform::text::signedDecimal<std::int64_t>(text, platform::text::PlusSign::refused);
}

}  // namespace

ClientResult<HelperClient> HelperClient::connect() {
    auto connected = platform::xpc::RemoteConnection::connect(protocol::serviceName());
    if (!connected) return refused(connected.error().message);
    return HelperClient(std::move(*connected));
}

Outcome HelperClient::call(const protocol::MethodDescription& method, const List& arguments,
                           std::optional<double> timeoutSeconds) {
    if (auto fits = checkArguments(method, arguments); !fits)
        return Outcome{Outcome::Kind::invalidated, {}, fits.error().reason};
    double seconds = timeoutSeconds.value_or(replyBudget(method, arguments));
    auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto result = connection_->call(method.name, arguments, timeout);
    if (auto* invalidated = std::get_if<platform::xpc::Invalidated>(&result))
        return Outcome{Outcome::Kind::invalidated, {}, invalidated->reason};
    if (std::holds_alternative<platform::xpc::TimedOut>(result))
        return Outcome{Outcome::Kind::noReply, {}, "no reply within the time allowed"};
    auto& values = std::get<List>(result);
    if (auto fits = checkReply(method, values); !fits)
        return Outcome{Outcome::Kind::invalidated,
                       {},
                       "the helper replied out of protocol: " + fits.error().reason};
    return Outcome{Outcome::Kind::reply, std::move(values), {}};
}

Outcome HelperClient::ping(std::optional<double> timeoutSeconds) {
    return call(protocol::describe(protocol::Selector::ping), {}, timeoutSeconds);
}

ClientResult<> checkArguments(const protocol::MethodDescription& method, const List& arguments) {
    return checkValues("takes", method.name, method.arguments, method.argumentCount, arguments);
}

ClientResult<> checkReply(const protocol::MethodDescription& method, const List& values) {
    return checkValues("replies with", method.name, method.replies, method.replyCount, values);
}

double replyBudget(const protocol::MethodDescription& method, const List& arguments) {
    std::array<std::optional<std::int64_t>, 8> integers{};
    for (std::size_t i = 0; i < arguments.size() && i < integers.size(); ++i)
        if (const auto* value = arguments[i].get<std::int64_t>()) integers[i] = *value;
    return protocol::replyBudgetSeconds(method, integers);
}

ClientResult<Value> parseArgument(protocol::WireType type, const std::string& text) {
    switch (type) {
        case WireType::text:
        case WireType::optionalText:
            return Value(text);
        case WireType::integer:
            if (auto value = parseInteger(text)) return Value(*value);
            return refused("not an integer: " + text);
        case WireType::optionalNumber:
            if (text == "none") return Value();
            if (auto value = parseInteger(text)) return Value(*value);
            return refused("not an integer or none: " + text);
        case WireType::boolean:
            if (text == "true") return Value(true);
            if (text == "false") return Value(false);
            return refused("not true or false: " + text);
        case WireType::double_: {
            double value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
                !std::isfinite(value))
                return refused("not a number: " + text);
            return Value(value);
        }
        case WireType::bytes:
        case WireType::optionalBytes: {
            if (text.rfind("@", 0) == 0) {
                auto read = readUserFile(text.substr(1), userFileLimit);
                if (!read)
                    return refused("cannot read " + text.substr(1) + ": " + read.error().message);
                return Value(Bytes(read->begin(), read->end()));
            }
            if (text.rfind("hex:", 0) == 0) {
                std::string_view hex(text);
                hex.remove_prefix(4);
                if (hex.size() % 2 != 0) return refused("odd number of hex digits: " + text);
                auto bytes = platform::text::fromHex(hex);
                if (!bytes) return refused("not hex: " + text);
                return Value(std::move(*bytes));
            }
            return refused("bytes are given as @FILE or hex:...: " + text);
        }
        case WireType::list: {
            auto json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_discarded() || !json.is_array())
                return refused("not a JSON array: " + text);
            List items;
            for (const auto& item : json) {
                if (!item.is_string()) return refused("a list holds texts only: " + text);
                items.emplace_back(item.get<std::string>());
            }
            return Value(std::move(items));
        }
    }
    return refused("unknown type");
}

bool isSecretArgument(const protocol::MethodDescription& method, std::size_t index) {
    using protocol::Selector;
    switch (method.selector) {
        case Selector::addPreferredWiFiNetwork:
            return index == 3;
        case Selector::installVPNIdentity:
        case Selector::releaseVPNIdentity:
            return index == 1;
        default:
            return false;
    }
}

namespace {
ThisClient& client() {
    static ThisClient current;
    return current;
}
}  // namespace

const ThisClient& thisClient() {
    return client();
}

void setThisClient(ThisClient current) {
    client() = std::move(current);
}

std::string connectionHint(const std::string& reason) {
    if (reason.starts_with("cannot connect"))
        return reason + " — the helper is not running here (start it with scripts/run)";
    return reason;
}

std::string replyHint(const std::string& reason) {
    const auto& self = thisClient();
    if (reason != "the connection was invalidated" || self.installed) return reason;
    // The helper hears only the installed client; this one is a build's.
    std::string installed = platform::paths::map("/Applications/ulvexctl");
    std::string which =
        platform::fs::exists("/Applications/ulvexctl")
            ? installed
            : "the set-group-ID copy under " + platform::paths::map("/Applications");
    return reason + " — the helper hears only the installed client, and " + self.path +
           " is not it: use " + which;
}

}  // namespace ulvex::client
