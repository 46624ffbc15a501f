// Any requirement text. Parsing never crashes and a refusal points inside the text; what parses
// prints back to a text that parses to the same requirement; and evaluation is deny by default:
// a signer that satisfies no single clause is never admitted, one that satisfies every clause
// always is.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FuzzSupport.h"
#include "platform/codesign_requirement.h"

namespace {

using namespace ulvex::platform::codesign;
using Kind = Requirement::Kind;
using ulvex::fuzz::require;

bool isChain(const Requirement& r) {
    return r.kind == Kind::allOf || r.kind == Kind::anyOf;
}

std::string quoted(const std::string& value) {
    std::string text = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return text + "\"";
}

// The fewest parentheses that keep the structure: an `or` inside an `and`, and a chain inside
// a chain of its own kind (which the parser would otherwise flatten).
std::string printed(const Requirement& r) {
    switch (r.kind) {
        case Kind::anchorAppleGeneric:
            return "anchor apple generic";
        case Kind::identifier:
            return "identifier " + quoted(r.value);
        case Kind::leafSubjectOU:
            return "certificate leaf[subject.OU] = " + quoted(r.value);
        case Kind::leafFieldExists:
            return "certificate leaf[field." + r.value + "]";
        case Kind::allOf:
        case Kind::anyOf:
            break;
    }
    std::string text;
    for (const auto& operand : r.operands) {
        if (!text.empty()) text += r.kind == Kind::allOf ? " and " : " or ";
        const bool wrap =
            isChain(operand) && (operand.kind == r.kind || operand.kind == Kind::anyOf);
        text += wrap ? "(" + printed(operand) + ")" : printed(operand);
    }
    return text;
}

bool same(const Requirement& a, const Requirement& b) {
    if (a.kind != b.kind || a.value != b.value || a.operands.size() != b.operands.size())
        return false;
    for (std::size_t i = 0; i < a.operands.size(); ++i)
        if (!same(a.operands[i], b.operands[i])) return false;
    return true;
}

// Every identifier, OU and OID the requirement names, and the longest value.
void collect(const Requirement& r, SigningInformation& all, std::size_t& longest) {
    longest = std::max(longest, r.value.size());
    if (r.kind == Kind::identifier) all.identifier = r.value;
    if (r.kind == Kind::leafSubjectOU) all.leafSubjectOUs.push_back(r.value);
    if (r.kind == Kind::leafFieldExists) all.leafExtensionOIDs.push_back(r.value);
    require(!isChain(r) || r.operands.size() >= 2, "a chain has two or more operands");
    for (const auto& operand : r.operands)
        collect(operand, all, longest);
}

// An empty identifier is a value like any other: `identifier ""` and `identifier "a"` are two.
bool namesOneIdentifier(const Requirement& r, std::optional<std::string>& seen) {
    if (r.kind == Kind::identifier) {
        if (seen && *seen != r.value) return false;
        seen = r.value;
    }
    for (const auto& operand : r.operands)
        if (!namesOneIdentifier(operand, seen)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = ulvex::fuzz::textOf(data, size);
    const auto parsed = parseRequirement(text);
    if (const auto* error = parsed ? nullptr : &parsed.error()) {
        require(error->offset <= text.size(), "a parse error points inside the text");
        require(
            error->message.find("at offset " + std::to_string(error->offset)) != std::string::npos,
            "a parse error names its offset");
        require(!requirementAdmits(text, SigningInformation{"", true, {}, {}}),
                "a requirement that does not parse admits nobody");
        return 0;
    }
    const auto& requirement = *parsed;

    const std::string again = printed(requirement);
    const auto reparsed = parseRequirement(again);
    require(reparsed.has_value(), "a printed requirement parses");
    require(same(*reparsed, requirement), "a printed requirement parses to the same requirement");

    SigningInformation everything{"", true, {}, {}};
    std::size_t longest = 0;
    collect(requirement, everything, longest);
    // An identifier longer than every value the text names matches no identifier clause.
    const SigningInformation nothing{std::string(longest + 1, 'x'), false, {}, {}};
    require(!evaluate(requirement, nothing), "a signer that meets no clause is refused");
    std::optional<std::string> identifier;
    if (namesOneIdentifier(requirement, identifier))
        require(evaluate(requirement, everything), "a signer that meets every clause is admitted");
    return 0;
}
