#include "platform/log.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

namespace ulvex::platform::log {
namespace {

std::mutex sinkMutex;
std::shared_ptr<Sink>& currentSink() {
    static std::shared_ptr<Sink> sink = makeStderrSink();
    return sink;
}

struct Placeholder {
    std::string flags;       // inside "{...}"
    std::string printfSpec;  // flags, width and precision as printf takes them
    char conversion = 0;
};

bool isPublic(const std::string& flags) {
    return flags.find("public") != std::string::npos;
}

std::string formatted(const std::string& spec, auto value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<size_t>(n));
    return big;
}

// An argument never adds a line or moves the cursor: C0 and C1 controls, DEL and the Unicode line
// and paragraph separators are shown escaped, so a name holding a newline cannot forge an entry.
std::string escapeControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += formatted(std::string("\\x%02x"), static_cast<unsigned>(byte));
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += formatted(std::string("\\u%04x"), static_cast<unsigned>(next));
            ++i;
        } else if (byte == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            out += formatted(std::string("\\u%04x"), 0x2000u + third - 0x80u);
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string renderText(const Placeholder& p, const std::string& text) {
    return isPublic(p.flags) ? escapeControls(text) : "<private>";
}

std::string renderNumber(const Placeholder& p, const Arg& arg) {
    const char c = p.conversion;
    const bool floating = c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' ||
                          c == 'a' || c == 'A';
    if (p.flags.find("bool") != std::string::npos || p.flags.find("BOOL") != std::string::npos) {
        bool truth = std::visit(
            [](const auto& v) -> bool {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                    return !v.empty();
                } else {
                    return v != 0;
                }
            },
            arg);
        if (p.flags.find("BOOL") != std::string::npos) return truth ? "YES" : "NO";
        return truth ? "true" : "false";
    }
    if (floating) {
        double value = 0;
        if (auto* d = std::get_if<double>(&arg)) value = *d;
        if (auto* i = std::get_if<std::int64_t>(&arg)) value = static_cast<double>(*i);
        if (auto* u = std::get_if<std::uint64_t>(&arg)) value = static_cast<double>(*u);
        if (auto* b = std::get_if<bool>(&arg)) value = *b ? 1 : 0;
        return formatted(p.printfSpec + c, value);
    }
    if (auto* d = std::get_if<double>(&arg)) return formatted(std::string("%g"), *d);
    if (c == 'c') {
        std::int64_t v = 0;
        if (auto* i = std::get_if<std::int64_t>(&arg)) v = *i;
        if (auto* u = std::get_if<std::uint64_t>(&arg)) v = static_cast<std::int64_t>(*u);
        if (v >= 0x20 && v < 0x7f) return std::string(1, static_cast<char>(v));
        return formatted(std::string("\\x%02llx"), static_cast<unsigned long long>(v & 0xff));
    }
    const bool unsignedForm = c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'p';
    std::string spec = p.printfSpec + "ll" + (c == 'p' ? 'x' : (c == 'i' ? 'd' : c));
    std::string prefix = c == 'p' ? "0x" : "";
    if (auto* b = std::get_if<bool>(&arg))
        return formatted(spec, static_cast<long long>(*b ? 1 : 0));
    if (auto* i = std::get_if<std::int64_t>(&arg)) {
        // A negative value stays readable as itself rather than as a huge unsigned number.
        if (unsignedForm && *i >= 0)
            return prefix + formatted(spec, static_cast<unsigned long long>(*i));
        if (unsignedForm) return formatted(std::string("%lld"), static_cast<long long>(*i));
        return formatted(spec, static_cast<long long>(*i));
    }
    if (auto* u = std::get_if<std::uint64_t>(&arg)) {
        if (unsignedForm) return prefix + formatted(spec, static_cast<unsigned long long>(*u));
        return formatted(std::string("%llu"), static_cast<unsigned long long>(*u));
    }
    return {};
}

std::string renderArg(const Placeholder& p, const Arg& arg) {
    if (p.conversion == 's' || p.conversion == '@') {
        if (auto* text = std::get_if<std::string>(&arg)) return renderText(p, *text);
        return renderNumber(Placeholder{p.flags, "%", 'd'}, arg);
    }
    if (auto* text = std::get_if<std::string>(&arg)) return renderText(p, *text);
    return renderNumber(p, arg);
}

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "Debug";
        case Level::Info:
            return "Info";
        case Level::Default:
            return "Default";
        case Level::Error:
            return "Error";
    }
    return "Default";
}

std::string render(std::string_view format, const std::vector<Arg>& args) {
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char ch = format[i];
        if (ch != '%') {
            out += ch;
            ++i;
            continue;
        }
        size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Placeholder p;
        p.printfSpec = "%";
        if (i < format.size() && format[i] == '{') {
            size_t close = format.find('}', i);
            if (close == std::string_view::npos) {
                out.append(format.substr(start));
                break;
            }
            p.flags = std::string(format.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        while (i < format.size() &&
               std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
            p.printfSpec += format[i++];
        }
        for (int digits = 0;
             i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 3; ++digits) {
            p.printfSpec += format[i++];
        }
        if (i < format.size() && format[i] == '.') {
            p.printfSpec += format[i++];
            for (int digits = 0;
                 i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 2;
                 ++digits) {
                p.printfSpec += format[i++];
            }
        }
        while (i < format.size() &&
               std::string_view("hlqzjtL").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size() ||
            std::string_view("diuoxXfFeEgGaAcsp@").find(format[i]) == std::string_view::npos) {
            // Not a placeholder this logger knows: keep the text as written.
            size_t end = i < format.size() ? i + 1 : i;
            out.append(format.substr(start, end - start));
            i = end;
            continue;
        }
        p.conversion = format[i++];
        if (next < args.size()) {
            out += renderArg(p, args[next++]);
        } else {
            out += "<missing>";
        }
    }
    return out;
}

void CaptureSink::write(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& e : entries_)
        result.push_back(e.message);
    return result;
}

bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        if (e.message == message) return true;
    }
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

namespace {

class StderrSink : public Sink {
  public:
    void write(const Entry& entry) override {
        auto seconds = std::chrono::system_clock::to_time_t(entry.time);
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(entry.time.time_since_epoch())
                .count() %
            1000000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
        std::string line = std::string(stamp) + "." +
                           formatted(std::string("%06lld"), static_cast<long long>(micros)) + "Z " +
                           std::string(levelName(entry.level)) + " " + entry.subsystem + " [" +
                           entry.category + "] " + entry.message + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
};

class SyslogSink : public Sink {
  public:
    void write(const Entry& entry) override {
        int priority = LOG_NOTICE;
        switch (entry.level) {
            case Level::Debug:
                priority = LOG_DEBUG;
                break;
            case Level::Info:
                priority = LOG_INFO;
                break;
            case Level::Default:
                priority = LOG_NOTICE;
                break;
            case Level::Error:
                priority = LOG_ERR;
                break;
        }
        ::syslog(LOG_DAEMON | priority, "%s [%s] %s", entry.subsystem.c_str(),
                 entry.category.c_str(), entry.message.c_str());
    }
};

}  // namespace

std::shared_ptr<Sink> makeStderrSink() {
    return std::make_shared<StderrSink>();
}
std::shared_ptr<Sink> makeSyslogSink() {
    return std::make_shared<SyslogSink>();
}

std::shared_ptr<Sink> setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex);
    auto previous = currentSink();
    currentSink() = std::move(sink);
    return previous;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::write(Level level, std::string_view format, const std::vector<Arg>& args) const {
    Entry entry{std::chrono::system_clock::now(), level, subsystem_, category_,
                render(format, args)};
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink();
    }
    if (sink) sink->write(entry);
}

}  // namespace ulvex::platform::log
