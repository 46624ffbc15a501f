#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

#include "platform/xpc_client.h"
#include "platform/xpc_wire.h"
#include "protocol/UlvexHelperProtocol.h"

// The application's side of the helper protocol: one connection to the helper's Mach service,
// any method of the protocol table called with wire values, and the reply — or the news that the
// connection was invalidated or that no reply came in time.
namespace ulvex::client {

using platform::xpc::Bytes;
using platform::xpc::List;
using platform::xpc::Value;

// Why the client could not do what it was asked (connect, send these values, read this text), in
// words for the person who asked.
struct ClientFailure {
    std::string reason;
};
template <class T = void>
using ClientResult = Expected<T, ClientFailure>;

struct Outcome {
    enum class Kind { reply, invalidated, noReply };
    Kind kind = Kind::reply;
    List values;         // the reply's values (kind == reply)
    std::string reason;  // why there is none (otherwise)

    bool replied() const { return kind == Kind::reply; }
};

class HelperClient {
  public:
    // Connects to the service of the helper (machServiceName) under the system root.
    static ClientResult<HelperClient> connect();

    // Calls a method; the arguments must match the table (checkArguments). The time allowed is
    // the table's budget for the method unless `timeoutSeconds` is given.
    [[nodiscard]] Outcome call(const protocol::MethodDescription& method, const List& arguments,
                               std::optional<double> timeoutSeconds = std::nullopt);

    // pingWithReply: -> the helper's version text.
    [[nodiscard]] Outcome ping(std::optional<double> timeoutSeconds = std::nullopt);

    platform::xpc::RemoteConnection& connection() { return *connection_; }

  private:
    explicit HelperClient(std::unique_ptr<platform::xpc::RemoteConnection> connection)
        : connection_(std::move(connection)) {}
    std::unique_ptr<platform::xpc::RemoteConnection> connection_;
};

// Whether these arguments fit the method; else why not.
ClientResult<> checkArguments(const protocol::MethodDescription& method, const List& arguments);
// Whether this reply fits the method; else why not.
ClientResult<> checkReply(const protocol::MethodDescription& method, const List& values);

// Seconds the client waits for this call's reply.
double replyBudget(const protocol::MethodDescription& method, const List& arguments);

// The most the client reads of a file it is given (a certificate, an identity, "@FILE").
inline constexpr std::size_t userFileLimit = 1024 * 1024;

// One command-line argument typed by the table: text as given; integer; "true"/"false"; double;
// bytes as "@FILE" (through the bounded reader) or "hex:…"; a list as a JSON array of texts; an
// optional number as a value or "none". Returns the value or why the text does not fit.
ClientResult<Value> parseArgument(protocol::WireType type, const std::string& text);

// Whether argument `index` of the method is a secret (a password, a passphrase), which never
// comes from the command line.
bool isSecretArgument(const protocol::MethodDescription& method, std::size_t index);

// A connection failure or an invalidation, with the next step added where there is one.
std::string connectionHint(const std::string& reason);
std::string replyHint(const std::string& reason);

// What this copy of the client is: the installed one (which talks only to the system it lives
// in) or a build's.
struct ThisClient {
    std::string path;
    bool installed = false;
    std::string root;  // installed: its system root
};
const ThisClient& thisClient();
void setThisClient(ThisClient client);

}  // namespace ulvex::client
