#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/scoped_override.h"

// Unified-log loggers: a subsystem and a category per logger, four levels, and the os_log
// format language. Texts are private unless marked public ("%{public}s"); numbers always show.
namespace ulvex::platform::log {

enum class Level { Debug, Info, Default, Error };
std::string_view levelName(Level level);

using Arg = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

template <typename T>
Arg toArg(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Arg(value);
    } else if constexpr (std::is_enum_v<T>) {
        return Arg(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Arg(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return Arg(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Arg(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<T, const char*>) {
        // A null C string (an unset environment variable, say) must not crash the log.
        const char* chars = value;
        return Arg(std::string(chars != nullptr ? chars : "(null)"));
    } else {
        return Arg(std::string(std::string_view(value)));
    }
}

// What the compiler checks of a format: every placeholder is one this logger renders, their
// number is the number of arguments, and each argument's kind fits its conversion (a text for
// "%s", a number for "%d", a floating value for "%f"). The macOS compiler checks os_log formats
// the same way; a mismatch here is a build error, not a "<missing>" in a user's log.
namespace format_check {

enum class Kind { text, integer, floating };

template <typename T>
consteval Kind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool> || std::is_enum_v<U> || std::is_integral_v<U>) {
        return Kind::integer;
    } else if constexpr (std::is_floating_point_v<U>) {
        return Kind::floating;
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view> ||
                          std::is_convertible_v<const T&, const char*>,
                      "a log argument is a number, a Boolean, an enumeration or a text");
        return Kind::text;
    }
}

// Called only when a format does not fit its arguments: naming it in a constant expression
// stops the build with its name in the message.
void placeholderCountDiffersFromTheArguments();
void placeholderNotRenderedByThisLogger();
void argumentDoesNotFitItsPlaceholder();

template <std::size_t N>
consteval void check(std::string_view format, const std::array<Kind, N>& kinds) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        ++i;
        if (i < format.size() && format[i] == '%') continue;
        bool boolean = false;
        if (i < format.size() && format[i] == '{') {
            std::size_t close = format.find('}', i);
            if (close == std::string_view::npos) placeholderNotRenderedByThisLogger();
            std::string_view flags = format.substr(i + 1, close - i - 1);
            boolean = flags.find("bool") != std::string_view::npos ||
                      flags.find("BOOL") != std::string_view::npos;
            i = close + 1;
        }
        while (i < format.size() &&
               std::string_view("-+ #0123456789.hlqzjtL").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size()) placeholderNotRenderedByThisLogger();
        const char c = format[i];
        Kind wanted = Kind::integer;
        if (c == 's' || c == '@') {
            wanted = Kind::text;
        } else if (std::string_view("fFeEgGaA").find(c) != std::string_view::npos) {
            wanted = Kind::floating;
        } else if (std::string_view("diuoxXcp").find(c) == std::string_view::npos) {
            placeholderNotRenderedByThisLogger();
        }
        if (boolean && wanted != Kind::integer) placeholderNotRenderedByThisLogger();
        if (next >= N) placeholderCountDiffersFromTheArguments();
        if (kinds[next++] != wanted) argumentDoesNotFitItsPlaceholder();
    }
    if (next != N) placeholderCountDiffersFromTheArguments();
}

}  // namespace format_check

// A format checked against the kinds of its arguments where it is written: a literal at the
// call, or a constant in a table of formats whose type names the arguments.
template <typename... A>
class FormatString {
  public:
    template <typename S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& format) : text_(format) {
        format_check::check(
            text_, std::array<format_check::Kind, sizeof...(A)>{format_check::kindOf<A>()...});
    }
    // A table's format, taken by a call whose arguments have the same kinds.
    template <typename... B>
    requires(sizeof...(A) == sizeof...(B) &&
             ((format_check::kindOf<A>() == format_check::kindOf<B>()) &&
              ...)) constexpr FormatString(const FormatString<B...>& other)
        : text_(other.text()) {}

    constexpr std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

template <typename... A>
using Format = FormatString<std::type_identity_t<A>...>;

// Renders one entry. A placeholder without an argument shows "<missing>", an unknown
// placeholder is copied as written, and extra arguments are ignored. Control characters of text
// arguments are escaped ("\n", "\x1b", "\u2028"), so no argument can forge a line.
std::string render(std::string_view format, const std::vector<Arg>& args);

struct Entry {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Entry& entry) = 0;
};

// One line per entry: time, level, subsystem, category, message.
std::shared_ptr<Sink> makeStderrSink();
std::shared_ptr<Sink> makeSyslogSink();

// Keeps every entry in memory, for tests.
class CaptureSink : public Sink {
  public:
    void write(const Entry& entry) override;
    std::vector<Entry> entries() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Where every logger writes (stderr until set). Returns the sink it replaced.
std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink);
// The sink for a scope (tests): the one it replaced is back when the guard goes.
using ScopedSink = ScopedOverride<std::shared_ptr<Sink>>;
inline ScopedSink scopedSink(std::shared_ptr<Sink> sink) {
    return {setSink, std::move(sink)};
}

class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void write(Level level, std::string_view format, const std::vector<Arg>& args) const;

    template <typename... A>
    void debug(Format<A...> format, const A&... args) const {
        write(Level::Debug, format.text(), {toArg(args)...});
    }
    template <typename... A>
    void info(Format<A...> format, const A&... args) const {
        write(Level::Info, format.text(), {toArg(args)...});
    }
    // The unified log's "default" level.
    template <typename... A>
    void notice(Format<A...> format, const A&... args) const {
        write(Level::Default, format.text(), {toArg(args)...});
    }
    template <typename... A>
    void error(Format<A...> format, const A&... args) const {
        write(Level::Error, format.text(), {toArg(args)...});
    }

  private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace ulvex::platform::log
