#include "service/ToolFailure.h"

#include <utility>

#include "platform/unicode.h"

namespace ulvex::service {
namespace {

std::string trimmed(std::string_view text) {
    return std::string(platform::unicode::trimmedWhiteSpaceAndLineEnds(text).value_or(""));
}

std::string wordsOf(std::string_view out, std::string_view err) {
    std::string words = trimmed(err);
    return words.empty() ? trimmed(out) : words;
}

}  // namespace

std::string ToolOutput::words() const {
    return wordsOf(out, err);
}

ToolFailure::ToolFailure(BoundedProcess::Result result) : result_(std::move(result)) {}

ToolFailure::Kind ToolFailure::kind() const {
    if (result_.code == BoundedProcess::couldNotStart) return Kind::couldNotStart;
    if (result_.code == BoundedProcess::budgetRanOut) return Kind::budgetRanOut;
    return Kind::exited;
}

std::string ToolFailure::words() const {
    return wordsOf(result_.out, result_.err);
}

std::string ToolFailure::headline(std::string_view label) const {
    return std::string(label) + " exited " + std::to_string(result_.code);
}

std::string ToolFailure::sentence(std::string_view label) const {
    std::string message = headline(label);
    if (auto detail = words(); !detail.empty()) message += ": " + detail;
    return message;
}

std::string ToolFailure::startSentence(std::string_view label) const {
    return std::string(label) + " could not be started — " + result_.err;
}

std::string ToolFailure::failedSentence(std::string_view label) const {
    return std::string(label) + " failed (" + std::to_string(result_.code) + "): " + words();
}

ToolFailure ToolFailure::without(std::string_view errorText) const {
    ToolFailure kept = *this;
    if (errorText.empty()) return kept;
    if (auto at = kept.result_.err.find(errorText); at != std::string::npos)
        kept.result_.err.erase(at, errorText.size());
    return kept;
}

}  // namespace ulvex::service
