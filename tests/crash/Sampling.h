#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What the crash tests share: which of their cases a run tries, and trying them side by side.
namespace ulvex::crash {

// Every case when the environment variable `variable` says "all", an even spread of N when it
// says N, else of `fallback`. The spread restarts both ways too: every second case chosen is
// marked a reboot.
template <class Case>
std::vector<Case> chosen(const std::vector<Case>& all, const char* variable, std::size_t fallback) {
    const char* wanted = std::getenv(variable);
    if (wanted != nullptr && std::string(wanted) == "all") return all;
    const std::size_t count = wanted != nullptr ? std::strtoul(wanted, nullptr, 10) : fallback;
    if (count == 0 || count >= all.size()) return all;
    std::vector<Case> spread;
    for (std::size_t k = 0; k < count; ++k) {
        spread.push_back(all[(2 * k + 1) * all.size() / (2 * count)]);
        spread.back().reboot = k % 2 == 1;
    }
    return spread;
}

// How many cases run at once: ULVEX_CRASH_JOBS, 4 unless set.
inline unsigned jobs() {
    const char* wanted = std::getenv("ULVEX_CRASH_JOBS");
    const unsigned n = wanted != nullptr ? static_cast<unsigned>(std::atoi(wanted)) : 4;
    return n == 0 ? 1 : n;
}

// Each case tried on jobs() threads; the violations found, by the case's name.
using Violations = std::vector<std::pair<std::string, std::vector<std::string>>>;
template <class Case>
Violations tryAll(const std::vector<Case>& cases,
                  const std::function<std::vector<std::string>(const Case&)>& attempt,
                  const std::function<std::string(const Case&)>& name) {
    std::mutex mutex;
    Violations failures;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<std::size_t>(jobs(), cases.size()); ++w) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < cases.size();) {
                auto found = attempt(cases[i]);
                if (found.empty()) continue;
                std::lock_guard lock(mutex);
                failures.emplace_back(name(cases[i]), std::move(found));
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    return failures;
}

// Each violation a failure of the running test.
inline void addFailures(const Violations& failures) {
    for (const auto& [name, found] : failures)
        for (const auto& violation : found)
            ADD_FAILURE() << name << ": " << violation;
}

inline std::size_t countOf(const Violations& failures) {
    std::size_t n = 0;
    for (const auto& [name, found] : failures)
        n += found.size();
    return n;
}

}  // namespace ulvex::crash
