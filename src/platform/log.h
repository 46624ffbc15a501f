#pragma once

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

class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void write(Level level, std::string_view format, const std::vector<Arg>& args) const;

    template <typename... A>
    void debug(std::string_view format, const A&... args) const {
        write(Level::Debug, format, {toArg(args)...});
    }
    template <typename... A>
    void info(std::string_view format, const A&... args) const {
        write(Level::Info, format, {toArg(args)...});
    }
    // The unified log's "default" level.
    template <typename... A>
    void notice(std::string_view format, const A&... args) const {
        write(Level::Default, format, {toArg(args)...});
    }
    template <typename... A>
    void error(std::string_view format, const A&... args) const {
        write(Level::Error, format, {toArg(args)...});
    }

  private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace ulvex::platform::log
