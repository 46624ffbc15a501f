#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/BoundedProcess.h"

// Why a tool run came to nothing, and the one wording of it.
namespace ulvex::service {

// What a tool that exited 0 printed.
struct ToolOutput {
    std::string out;
    std::string err;

    // Its standard error trimmed of white space and line ends, or its standard output so trimmed
    // when the error stream said nothing (networksetup, among others, prints its errors there).
    std::string words() const;
};

class ToolFailure {
  public:
    enum class Kind { exited, couldNotStart, budgetRanOut };

    // The failure a run's result stands for (a run that exited 0 too, where the caller read its
    // output as a refusal: networksetup's "** Error" lines).
    explicit ToolFailure(BoundedProcess::Result result);

    Kind kind() const;
    // The exit status (or the number of the signal that ended it), or BoundedProcess's codes.
    std::int32_t code() const { return result_.code; }
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    // The tool's own words, as ToolOutput::words; for a start failure or a spent budget, the
    // runner's ("spawn failed: …", "timed out after 30s and was killed").
    std::string words() const;

    // "LABEL exited N", then ": " and the words when there are any. A start failure and a spent
    // budget read the same way, with their codes (-1, 124).
    std::string sentence(std::string_view label) const;
    // "LABEL exited N" alone, for a caller that cuts the words it appends.
    std::string headline(std::string_view label) const;
    // "LABEL could not be started — " and the runner's words.
    std::string startSentence(std::string_view label) const;
    // "LABEL failed (N): " and the words (the form pfctl's failures are reported in).
    std::string failedSentence(std::string_view label) const;

    // The same failure with these bytes taken out of its standard error (a warning the tool
    // prints on every run, which is not why it failed).
    ToolFailure without(std::string_view errorText) const;

  private:
    BoundedProcess::Result result_;
};

}  // namespace ulvex::service
