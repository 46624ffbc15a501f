#include "platform/codesign_requirement.h"

#include <algorithm>
#include <optional>

namespace ulvex::platform::codesign {
namespace {

// Deep enough for any real requirement, shallow enough that hostile nesting cannot exhaust the
// stack of the thread that admits a connection.
constexpr int maxNesting = 64;

struct Token {
    enum class Type {
        word,
        string,
        open,
        close,
        openBracket,
        closeBracket,
        equals,
        end,
        error
    } type;
    std::size_t offset;
    std::string text;  // word, string value, or the bracket's raw key
};

std::string quoted(const Token& token) {
    switch (token.type) {
        case Token::Type::word:
            return "'" + token.text + "'";
        case Token::Type::string:
            return "string \"" + token.text + "\"";
        case Token::Type::open:
            return "'('";
        case Token::Type::close:
            return "')'";
        case Token::Type::openBracket:
            return "'['";
        case Token::Type::closeBracket:
            return "']'";
        case Token::Type::equals:
            return "'='";
        case Token::Type::end:
            return "end of requirement";
        case Token::Type::error:
            return "malformed text";
    }
    return "token";
}

struct Failure {
    RequirementParseError error;
};

RequirementParseError errorAt(std::size_t offset, std::string what) {
    return {offset, what + " at offset " + std::to_string(offset)};
}

bool isWordStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isWordChar(char c) {
    return isWordStart(c) || (c >= '0' && c <= '9');
}

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next token; a lexical error comes back as a token of type error with the reason.
    Token next(std::optional<RequirementParseError>& error) {
        if (auto failure = skipSpaceAndComments()) return fail(std::move(*failure), error);
        if (pending_) {
            Token token = std::move(*pending_);
            pending_.reset();
            return token;
        }
        if (pos_ >= text_.size()) return {Token::Type::end, pos_, {}};
        std::size_t start = pos_;
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            return {Token::Type::open, start, {}};
        }
        if (c == ')') {
            ++pos_;
            return {Token::Type::close, start, {}};
        }
        if (c == '=') {
            ++pos_;
            return {Token::Type::equals, start, {}};
        }
        if (c == '[') {
            // The key inside brackets is one raw unit ("subject.OU", "field.1.2.3"), returned
            // as a word now, its closing bracket next.
            ++pos_;
            std::size_t keyStart = pos_;
            std::size_t close = text_.find(']', pos_);
            if (close == std::string_view::npos)
                return fail(errorAt(start, "unterminated '['"), error);
            pos_ = close + 1;
            keyWord_ = Token{Token::Type::word, keyStart,
                             std::string(text_.substr(keyStart, close - keyStart))};
            pending_ = Token{Token::Type::closeBracket, close, {}};
            return {Token::Type::openBracket, start, {}};
        }
        if (c == ']') return fail(errorAt(start, "unexpected ']'"), error);
        if (c == '"') {
            std::string value;
            ++pos_;
            while (pos_ < text_.size()) {
                char d = text_[pos_++];
                if (d == '"') return {Token::Type::string, start, std::move(value)};
                if (d == '\\') {
                    if (pos_ >= text_.size()) break;
                    d = text_[pos_++];
                }
                value.push_back(d);
            }
            return fail(errorAt(start, "unterminated string"), error);
        }
        if (isWordStart(c)) {
            while (pos_ < text_.size() && isWordChar(text_[pos_]))
                ++pos_;
            return {Token::Type::word, start, std::string(text_.substr(start, pos_ - start))};
        }
        return fail(errorAt(start, std::string("unexpected character '") + c + "'"), error);
    }

    // The bracket key read with the last '['.
    std::optional<Token> takeKey() {
        auto key = std::move(keyWord_);
        keyWord_.reset();
        return key;
    }

  private:
    std::optional<RequirementParseError> skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (text_.substr(pos_, 2) == "/*") {
                std::size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return errorAt(pos_, "unterminated comment");
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return std::nullopt;
    }

    Token fail(RequirementParseError failure, std::optional<RequirementParseError>& error) {
        std::size_t offset = failure.offset;
        if (!error) error = std::move(failure);
        pos_ = text_.size();
        return {Token::Type::error, offset, {}};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<Token> keyWord_;
    std::optional<Token> pending_;
};

bool isDottedOID(std::string_view oid) {
    if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
    int arcs = 1;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (oid[i] == '.') {
            if (oid[i - 1] == '.') return false;
            ++arcs;
        } else if (oid[i] < '0' || oid[i] > '9') {
            return false;
        }
    }
    return arcs >= 2;
}

class Parser {
  public:
    explicit Parser(std::string_view text) : lexer_(text) {}

    [[nodiscard]] Expected<Requirement, RequirementParseError> parse() {
        if (peek().type == Token::Type::end)
            return failWith(errorAt(peek().offset, "empty requirement"));
        if (peek().type == Token::Type::error) return failWith(std::move(*error_));
        auto result = parseOr(0);
        if (!result || error_) return failWith(std::move(*error_));
        if (peek().type != Token::Type::end)
            return failWith(errorAt(
                peek().offset,
                "unexpected " + quoted(peek()) + ", expected 'and', 'or' or end of requirement"));
        return std::move(*result);
    }

  private:
    const Token& peek() {
        if (!lookahead_) lookahead_ = lexer_.next(error_);
        return *lookahead_;
    }
    Token next() {
        peek();
        Token token = std::move(*lookahead_);
        lookahead_.reset();
        return token;
    }
    bool peekWord(std::string_view word) {
        return peek().type == Token::Type::word && peek().text == word;
    }

    std::nullopt_t fail(RequirementParseError error) {
        if (!error_) error_ = std::move(error);
        return std::nullopt;
    }
    std::nullopt_t failExpected(std::string_view expected) {
        return fail(errorAt(
            peek().offset, "unexpected " + quoted(peek()) + ", expected " + std::string(expected)));
    }

    bool expectWord(std::string_view word) {
        if (!peekWord(word)) {
            failExpected("'" + std::string(word) + "'");
            return false;
        }
        next();
        return true;
    }
    bool expect(Token::Type type, std::string_view expected) {
        if (peek().type != type) {
            failExpected(expected);
            return false;
        }
        next();
        return true;
    }

    std::optional<Requirement> parseOr(int depth) {
        return parseChain(depth, "or", Requirement::Kind::anyOf);
    }
    std::optional<Requirement> parseAnd(int depth) {
        return parseChain(depth, "and", Requirement::Kind::allOf);
    }

    std::optional<Requirement> parseChain(int depth, std::string_view op, Requirement::Kind kind) {
        auto first = op == "or" ? parseAnd(depth) : parsePrimary(depth);
        if (!first) return std::nullopt;
        if (!peekWord(op)) return first;
        Requirement chain;
        chain.kind = kind;
        chain.operands.push_back(std::move(*first));
        while (peekWord(op)) {
            next();
            auto operand = op == "or" ? parseAnd(depth) : parsePrimary(depth);
            if (!operand) return std::nullopt;
            chain.operands.push_back(std::move(*operand));
        }
        return chain;
    }

    std::optional<Requirement> parsePrimary(int depth) {
        Token token = peek();
        if (token.type == Token::Type::open) {
            if (depth >= maxNesting) return fail(errorAt(token.offset, "nesting too deep"));
            next();
            auto inner = parseOr(depth + 1);
            if (!inner) return std::nullopt;
            if (peek().type != Token::Type::close)
                return fail(errorAt(peek().offset, "unexpected " + quoted(peek()) +
                                                       ", expected ')' closing the '(' at offset " +
                                                       std::to_string(token.offset)));
            next();
            return inner;
        }
        if (token.type != Token::Type::word)
            return failExpected("'anchor', 'identifier', 'certificate' or '('");
        Requirement leaf;
        if (token.text == "anchor") {
            next();
            if (!expectWord("apple") || !expectWord("generic")) return std::nullopt;
            leaf.kind = Requirement::Kind::anchorAppleGeneric;
            return leaf;
        }
        if (token.text == "identifier") {
            next();
            if (peek().type != Token::Type::string) return failExpected("a quoted identifier");
            leaf.kind = Requirement::Kind::identifier;
            leaf.value = next().text;
            return leaf;
        }
        if (token.text == "certificate") {
            next();
            if (!expectWord("leaf") || !expect(Token::Type::openBracket, "'['"))
                return std::nullopt;
            auto bracketKey = lexer_.takeKey();
            if (!bracketKey) return failExpected("'['");
            Token key = std::move(*bracketKey);
            if (!expect(Token::Type::closeBracket, "']'")) return std::nullopt;
            if (key.text == "subject.OU") {
                if (!expect(Token::Type::equals, "'='")) return std::nullopt;
                if (peek().type != Token::Type::string) return failExpected("a quoted value");
                leaf.kind = Requirement::Kind::leafSubjectOU;
                leaf.value = next().text;
                return leaf;
            }
            if (key.text.starts_with("field.") && isDottedOID(key.text.substr(6))) {
                leaf.kind = Requirement::Kind::leafFieldExists;
                leaf.value = key.text.substr(6);
                return leaf;
            }
            return fail(errorAt(key.offset, "unsupported certificate key '" + key.text + "'"));
        }
        return fail(errorAt(token.offset, "unknown keyword '" + token.text + "'"));
    }

    Lexer lexer_;
    std::optional<Token> lookahead_;
    std::optional<RequirementParseError> error_;
};

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

Expected<Requirement, RequirementParseError> parseRequirement(std::string_view text) {
    return Parser(text).parse();
}

bool evaluate(const Requirement& requirement, const SigningInformation& signing) {
    switch (requirement.kind) {
        case Requirement::Kind::anchorAppleGeneric:
            return signing.anchoredToPlatform;
        case Requirement::Kind::identifier:
            return signing.identifier == requirement.value;
        case Requirement::Kind::leafSubjectOU:
            return contains(signing.leafSubjectOUs, requirement.value);
        case Requirement::Kind::leafFieldExists:
            return contains(signing.leafExtensionOIDs, requirement.value);
        case Requirement::Kind::allOf:
            if (requirement.operands.empty()) return false;
            return std::all_of(requirement.operands.begin(), requirement.operands.end(),
                               [&](const Requirement& r) { return evaluate(r, signing); });
        case Requirement::Kind::anyOf:
            return std::any_of(requirement.operands.begin(), requirement.operands.end(),
                               [&](const Requirement& r) { return evaluate(r, signing); });
    }
    return false;
}

bool requirementAdmits(std::string_view text, const SigningInformation& signing) {
    auto parsed = parseRequirement(text);
    return parsed && evaluate(*parsed, signing);
}

}  // namespace ulvex::platform::codesign
