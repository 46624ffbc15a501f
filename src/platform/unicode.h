#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text properties as the system's character sets define them: user-perceived
// characters (extended grapheme clusters), general categories and numeric types of scalars.
// Texts are UTF-8; ill-formed UTF-8 (overlong forms, surrogates, truncated sequences) is never
// a text, so every operation that takes one reports it as absent.
namespace ulvex::platform::unicode {

// The bytes as UTF-8 text: each ill-formed part (its maximal subpart, as Unicode recommends)
// becomes one U+FFFD REPLACEMENT CHARACTER; well-formed bytes come back as they are.
std::string decodedWithReplacement(std::string_view bytes);

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, no truncated
// sequences, nothing past U+10FFFF. The one strict check of the helper.
bool isWellFormed(std::string_view bytes);

// The Unicode scalar values of a UTF-8 text.
std::optional<std::u32string> scalars(std::string_view utf8);

// The extended grapheme clusters of a UTF-8 text, as views into it, in order.
std::optional<std::vector<std::string_view>> graphemeClusters(std::string_view utf8);

enum class GeneralCategory {
    Lu,
    Ll,
    Lt,
    Lm,
    Lo,
    Mn,
    Mc,
    Me,
    Nd,
    Nl,
    No,
    Pc,
    Pd,
    Ps,
    Pe,
    Pi,
    Pf,
    Po,
    Sm,
    Sc,
    Sk,
    So,
    Zs,
    Zl,
    Zp,
    Cc,
    Cf,
    Cs,
    Co,
    Cn,
};

GeneralCategory generalCategory(char32_t scalar);

// Letter (L*), mark (M*) or number (N*).
bool isLetterMarkOrNumber(char32_t scalar);
// Control (Cc) or format (Cf).
bool isControl(char32_t scalar);

// White space (tab and the space separators, Zs) and line ends (LF, VT, FF, CR, NEL, U+2028,
// U+2029): what the system trims from both ends of a text.
bool isWhiteSpace(char32_t scalar);
bool isLineEnd(char32_t scalar);

// The text without the scalars `isTrimmed` takes at either end; absent for ill-formed UTF-8.
std::optional<std::string_view> trimmed(std::string_view utf8, bool (*isTrimmed)(char32_t));
// The text without white space and line ends at either end; absent for ill-formed UTF-8. The
// one trim for tool output, records and arguments alike.
std::optional<std::string_view> trimmedWhiteSpaceAndLineEnds(std::string_view utf8);

enum class NumericType { none, decimal, digit, numeric };

NumericType numericType(char32_t scalar);

}  // namespace ulvex::platform::unicode
