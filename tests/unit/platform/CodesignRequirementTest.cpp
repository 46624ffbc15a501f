#include <gtest/gtest.h>

#include "platform/codesign_requirement.h"
#include "service/UlvexHelperConstants.h"

namespace ulvex::platform::codesign {
namespace {

namespace constants = UlvexHelperConstants;

const std::string product(constants::productIdentifier);
const std::string team(constants::clientTeamIdentifier);
const std::string appStoreMarker = "1.2.840.113635.100.6.1.9";
const std::string developerMarker = "1.2.840.113635.100.6.1.25.1";

SigningInformation signedAs(std::string identifier, std::vector<std::string> ous,
                            std::vector<std::string> oids = {}, bool anchored = true) {
    return SigningInformation{std::move(identifier), anchored, std::move(ous), std::move(oids)};
}

struct Case {
    const char* name;
    std::string requirement;
    SigningInformation signing;
    bool admitted;
};
// Named by its case, so test names stay short and the same from run to run.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class RequirementTable : public ::testing::TestWithParam<Case> {};

TEST_P(RequirementTable, EvaluatesAsTheLanguageDoes) {
    const Case& c = GetParam();
    EXPECT_EQ(requirementAdmits(c.requirement, c.signing), c.admitted) << c.requirement;
}

const std::string& client = constants::clientCodeRequirement;

INSTANTIATE_TEST_SUITE_P(
    Codesign, RequirementTable,
    ::testing::Values(
        // The helper's own requirement.
        Case{"rightIdentifierAndTeam", client, signedAs(product, {team}), true},
        Case{"teamAmongSeveralOUs", client, signedAs(product, {"Other", team}), true},
        Case{"otherTeamWithAppStoreMarker", client,
             signedAs(product, {"OTHERTEAM"}, {"2.5.29.19", appStoreMarker}), true},
        Case{"noOUWithDeveloperMarker", client, signedAs(product, {}, {developerMarker}), true},
        Case{"wrongIdentifier", client, signedAs(product + ".evil", {team}), false},
        Case{"identifierPrefixOnly", client, signedAs("com.ulvex", {team}), false},
        Case{"otherTeamNoMarker", client, signedAs(product, {"OTHERTEAM"}, {"2.5.29.19"}), false},
        Case{"markerPrefixIsNotTheMarker", client,
             signedAs(product, {"OTHERTEAM"}, {"1.2.840.113635.100.6.1.25"}), false},
        Case{"teamCaseDiffers", client, signedAs(product, {"ulvexteam1"}), false},
        Case{"chainNotToAnchor", client, signedAs(product, {team}, {appStoreMarker}, false), false},
        // `and` binds tighter than `or`: a or (b and c).
        Case{"orOfAnd", "identifier \"a\" or identifier \"b\" and anchor apple generic",
             signedAs("a", {}, {}, false), true},
        Case{"orOfAndRightSideNeedsBoth",
             "identifier \"a\" or identifier \"b\" and anchor apple generic",
             signedAs("b", {}, {}, false), false},
        Case{"parenthesesRegroup",
             "(identifier \"a\" or identifier \"b\") and anchor apple generic",
             signedAs("a", {}, {}, false), false},
        Case{"nestedParentheses",
             "((anchor apple generic)) and ((identifier \"x\") or (certificate "
             "leaf[subject.OU] = \"T\"))",
             signedAs("y", {"T"}), true},
        Case{"commentsAnywhere",
             "/* lead */anchor/**/apple generic /* a \"quote\" and ( */ and identifier "
             "\"a\"/*tail*/",
             signedAs("a", {}), true},
        Case{"escapedQuoteInString", R"(identifier "a\"b")", signedAs("a\"b", {}), true},
        // Text that does not parse admits nobody, whoever signed.
        Case{"unparsableAdmitsNobody", "anchor apple generic and", signedAs(product, {team}),
             false},
        Case{"emptyAdmitsNobody", "", signedAs(product, {team}), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadText {
    const char* name;
    std::string text;
    std::size_t offset;
    std::string fragment;  // must appear in the message
};
void PrintTo(const BadText& c, std::ostream* os) {
    *os << c.name;
}

class RequirementParseErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(RequirementParseErrors, NameTheOffset) {
    const BadText& c = GetParam();
    auto parsed = parseRequirement(c.text);
    auto* error = parsed ? nullptr : &parsed.error();
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->offset, c.offset) << error->message;
    EXPECT_NE(error->message.find("at offset " + std::to_string(c.offset)), std::string::npos)
        << error->message;
    EXPECT_NE(error->message.find(c.fragment), std::string::npos) << error->message;
}

INSTANTIATE_TEST_SUITE_P(
    Codesign, RequirementParseErrors,
    ::testing::Values(
        BadText{"unclosedParenthesis", "(anchor apple generic", 21, "expected ')'"},
        BadText{"strayClosingParenthesis", "anchor apple generic)", 20, "unexpected ')'"},
        BadText{"unknownKeyword", "anchor apple generic and entitlement[\"x\"]", 25,
                "unknown keyword 'entitlement'"},
        BadText{"notOutsideTheSubset", "! anchor apple generic", 0, "unexpected character '!'"},
        BadText{"anchorOtherThanAppleGeneric", "anchor apple", 12, "expected 'generic'"},
        BadText{"unterminatedString", "identifier \"com.ulvex", 11, "unterminated string"},
        BadText{"unterminatedComment", "anchor apple generic /* exists", 21,
                "unterminated comment"},
        BadText{"unquotedIdentifier", "identifier com.ulvex.desktop", 11,
                "expected a quoted identifier"},
        BadText{"unsupportedLeafKey", "certificate leaf[subject.CN] = \"x\"", 17,
                "unsupported certificate key 'subject.CN'"},
        BadText{"fieldWithoutOID", "certificate leaf[field.] /* exists */", 17,
                "unsupported certificate key"},
        BadText{"fieldValueComparison", "certificate leaf[field.1.2.3] = \"x\"", 30,
                "unexpected '='"},
        BadText{"ouWithoutValue", "certificate leaf[subject.OU]", 28, "expected '='"},
        BadText{"danglingOr", "anchor apple generic or", 23, "end of requirement"},
        BadText{"empty", "  /* nothing */ ", 16, "empty requirement"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodesignRequirement, ParsesTheClientRequirementIntoItsTree) {
    auto parsed = parseRequirement(constants::clientCodeRequirement);
    ASSERT_TRUE(parsed.has_value());
    const auto& tree = *parsed;
    ASSERT_EQ(tree.kind, Requirement::Kind::allOf);
    ASSERT_EQ(tree.operands.size(), 3u);
    EXPECT_EQ(tree.operands[0].kind, Requirement::Kind::anchorAppleGeneric);
    EXPECT_EQ(tree.operands[1].kind, Requirement::Kind::identifier);
    EXPECT_EQ(tree.operands[1].value, product);
    const auto& alternatives = tree.operands[2];
    ASSERT_EQ(alternatives.kind, Requirement::Kind::anyOf);
    ASSERT_EQ(alternatives.operands.size(), 3u);
    EXPECT_EQ(alternatives.operands[0].kind, Requirement::Kind::leafSubjectOU);
    EXPECT_EQ(alternatives.operands[0].value, team);
    EXPECT_EQ(alternatives.operands[1].kind, Requirement::Kind::leafFieldExists);
    EXPECT_EQ(alternatives.operands[1].value, appStoreMarker);
    EXPECT_EQ(alternatives.operands[2].value, developerMarker);
}

TEST(CodesignRequirement, HostileNestingIsAParseErrorNotACrash) {
    std::string deep(100000, '(');
    auto parsed = parseRequirement(deep + "anchor apple generic" + std::string(100000, ')'));
    auto* error = parsed ? nullptr : &parsed.error();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find("nesting too deep"), std::string::npos);
    EXPECT_TRUE(
        parseRequirement(std::string(32, '(') + "anchor apple generic" + std::string(32, ')'))
            .has_value());
}

}  // namespace
}  // namespace ulvex::platform::codesign
