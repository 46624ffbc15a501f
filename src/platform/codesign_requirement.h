#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"

// The code requirement language, the subset the helper states its client requirement in:
// `anchor apple generic`, `identifier "…"`, `certificate leaf[subject.OU] = "…"`,
// `certificate leaf[field.OID]` (the extension exists), `and`, `or`, parentheses and
// `/* comments */`. `and` binds tighter than `or`.
namespace ulvex::platform::codesign {

// What a verified signature says about the code and its signer.
struct SigningInformation {
    std::string identifier;
    bool anchoredToPlatform = false;          // the signer's chain verifies to the platform anchor
    std::vector<std::string> leafSubjectOUs;  // every OU of the leaf's subject
    std::vector<std::string> leafExtensionOIDs;  // dotted OIDs of the leaf's extensions
};

struct Requirement {
    enum class Kind {
        anchorAppleGeneric,
        identifier,
        leafSubjectOU,
        leafFieldExists,
        allOf,
        anyOf
    };
    Kind kind = Kind::anchorAppleGeneric;
    std::string value;                  // identifier, OU or dotted OID
    std::vector<Requirement> operands;  // allOf / anyOf: two or more
};

struct RequirementParseError {
    std::size_t offset = 0;  // byte offset into the requirement text
    std::string message;     // names the offset
};

[[nodiscard]] Expected<Requirement, RequirementParseError> parseRequirement(std::string_view text);

[[nodiscard]] bool evaluate(const Requirement& requirement, const SigningInformation& signing);

// Parses and evaluates; a requirement that does not parse admits nobody.
[[nodiscard]] bool requirementAdmits(std::string_view text, const SigningInformation& signing);

}  // namespace ulvex::platform::codesign
