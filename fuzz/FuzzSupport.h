#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/paths.h"

// What the fuzz targets share: the input as text, a property check that names what broke, a
// silent log and a temporary system root for parsers that read their input from a file.
namespace ulvex::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Aborts with the property's name, so the crash report says what a finding broke.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz property broken: %s\n", property);
    std::abort();
}

// Log lines of millions of runs would only slow the fuzzer down.
inline void silenceLog() {
    struct Discard : platform::log::Sink {
        void write(const platform::log::Entry&) override {}
    };
    static const bool done = (platform::log::setSink(std::make_shared<Discard>()), true);
    (void)done;
}

// A fresh system root for the whole run, on tmpfs where there is one (the records are written
// durably, and fsync on tmpfs costs nothing). Removed when the fuzzer exits normally.
class TemporaryRoot {
  public:
    static const TemporaryRoot& get() {
        static const TemporaryRoot root;
        return root;
    }
    std::string host(std::string_view macPath) const { return path_ + std::string(macPath); }

    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;
    ~TemporaryRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

  private:
    TemporaryRoot() {
        std::error_code error;
        std::string pattern = ((std::filesystem::is_directory("/dev/shm", error)
                                    ? std::filesystem::path("/dev/shm")
                                    : std::filesystem::temp_directory_path()) /
                               "ulvex-fuzz-XXXXXX")
                                  .string();
        require(::mkdtemp(pattern.data()) != nullptr, "a temporary system root can be made");
        path_ = pattern;
        require(platform::paths::setSystemRoot(path_).has_value(), "the system root is accepted");
    }

    std::string path_;
};

}  // namespace ulvex::fuzz
