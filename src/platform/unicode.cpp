#include "platform/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace ulvex::platform::unicode {

namespace {

struct BreakIteratorClose {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a character break iterator loads rule data; one per thread is reused.
UBreakIterator* characterBreakIterator() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* opened = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) opened = nullptr;
        return std::unique_ptr<UBreakIterator, BreakIteratorClose>(opened);
    }();
    return iterator.get();
}

}  // namespace

bool isWellFormed(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    while (at < size) {
        // ICU counts in 32-bit offsets: the text is read a window at a time, and a window that
        // is not the last ends before a sequence it might cut.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(size - at, 1 << 30));
        const bool last = at + static_cast<std::size_t>(window) == size;
        std::int32_t offset = 0;
        while (offset < window && (last || offset < window - 4)) {
            UChar32 scalar = 0;
            U8_NEXT(data + at, offset, window, scalar);
            if (scalar < 0) return false;
        }
        at += static_cast<std::size_t>(offset);
    }
    return true;
}

std::optional<std::u32string> scalars(std::string_view utf8) {
    std::u32string result;
    result.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    if (static_cast<std::size_t>(length) != utf8.size()) return std::nullopt;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0) return std::nullopt;
        result.push_back(static_cast<char32_t>(scalar));
    }
    return result;
}

std::string decodedWithReplacement(std::string_view bytes) {
    if (isWellFormed(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 8);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    while (at < size) {
        // ICU counts in 32-bit offsets: the text is decoded a window at a time.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(size - at, 1 << 30));
        std::int32_t offset = 0;
        while (offset < window) {
            const std::int32_t start = offset;
            UChar32 scalar = 0;
            U8_NEXT(data + at, offset, window, scalar);
            if (scalar < 0)
                text += "\xEF\xBF\xBD";
            else
                text.append(bytes.substr(at + static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(offset - start)));
        }
        at += static_cast<std::size_t>(window);
    }
    return text;
}

bool isWhiteSpace(char32_t scalar) {
    return scalar == U'\t' || generalCategory(scalar) == GeneralCategory::Zs;
}

bool isLineEnd(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
           scalar == 0x2029;
}

std::optional<std::string_view> trimmed(std::string_view utf8, bool (*isTrimmed)(char32_t)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    if (static_cast<std::size_t>(length) != utf8.size() || !scalars(utf8)) return std::nullopt;
    auto trimmable = [isTrimmed](UChar32 scalar) {
        return isTrimmed(static_cast<char32_t>(scalar));
    };
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 scalar = 0;
        U8_NEXT(bytes, next, length, scalar);
        if (!trimmable(scalar)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 scalar = 0;
        U8_PREV(bytes, begin, previous, scalar);
        if (!trimmable(scalar)) break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string_view> trimmedWhiteSpaceAndLineEnds(std::string_view utf8) {
    return trimmed(utf8, [](char32_t scalar) { return isWhiteSpace(scalar) || isLineEnd(scalar); });
}

std::optional<std::vector<std::string_view>> graphemeClusters(std::string_view utf8) {
    if (!scalars(utf8)) return std::nullopt;
    std::vector<std::string_view> clusters;
    if (utf8.empty()) return clusters;
    UBreakIterator* iterator = characterBreakIterator();
    if (iterator == nullptr) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    UText* text =
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    ubrk_setUText(iterator, text, &status);
    if (U_FAILURE(status)) {
        utext_close(text);
        return std::nullopt;
    }
    // With a UTF-8 UText the boundaries are byte offsets into the text.
    std::int32_t start = ubrk_first(iterator);
    for (std::int32_t end = ubrk_next(iterator); end != UBRK_DONE; end = ubrk_next(iterator)) {
        clusters.push_back(
            utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    // Detach the iterator from the text before the text goes away.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    ubrk_setUText(iterator, empty, &status);
    utext_close(empty);
    utext_close(text);
    return clusters;
}

GeneralCategory generalCategory(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER:
            return GeneralCategory::Lu;
        case U_LOWERCASE_LETTER:
            return GeneralCategory::Ll;
        case U_TITLECASE_LETTER:
            return GeneralCategory::Lt;
        case U_MODIFIER_LETTER:
            return GeneralCategory::Lm;
        case U_OTHER_LETTER:
            return GeneralCategory::Lo;
        case U_NON_SPACING_MARK:
            return GeneralCategory::Mn;
        case U_COMBINING_SPACING_MARK:
            return GeneralCategory::Mc;
        case U_ENCLOSING_MARK:
            return GeneralCategory::Me;
        case U_DECIMAL_DIGIT_NUMBER:
            return GeneralCategory::Nd;
        case U_LETTER_NUMBER:
            return GeneralCategory::Nl;
        case U_OTHER_NUMBER:
            return GeneralCategory::No;
        case U_CONNECTOR_PUNCTUATION:
            return GeneralCategory::Pc;
        case U_DASH_PUNCTUATION:
            return GeneralCategory::Pd;
        case U_START_PUNCTUATION:
            return GeneralCategory::Ps;
        case U_END_PUNCTUATION:
            return GeneralCategory::Pe;
        case U_INITIAL_PUNCTUATION:
            return GeneralCategory::Pi;
        case U_FINAL_PUNCTUATION:
            return GeneralCategory::Pf;
        case U_OTHER_PUNCTUATION:
            return GeneralCategory::Po;
        case U_MATH_SYMBOL:
            return GeneralCategory::Sm;
        case U_CURRENCY_SYMBOL:
            return GeneralCategory::Sc;
        case U_MODIFIER_SYMBOL:
            return GeneralCategory::Sk;
        case U_OTHER_SYMBOL:
            return GeneralCategory::So;
        case U_SPACE_SEPARATOR:
            return GeneralCategory::Zs;
        case U_LINE_SEPARATOR:
            return GeneralCategory::Zl;
        case U_PARAGRAPH_SEPARATOR:
            return GeneralCategory::Zp;
        case U_CONTROL_CHAR:
            return GeneralCategory::Cc;
        case U_FORMAT_CHAR:
            return GeneralCategory::Cf;
        case U_SURROGATE:
            return GeneralCategory::Cs;
        case U_PRIVATE_USE_CHAR:
            return GeneralCategory::Co;
        default:
            return GeneralCategory::Cn;
    }
}

bool isLetterMarkOrNumber(char32_t scalar) {
    switch (generalCategory(scalar)) {
        case GeneralCategory::Lu:
        case GeneralCategory::Ll:
        case GeneralCategory::Lt:
        case GeneralCategory::Lm:
        case GeneralCategory::Lo:
        case GeneralCategory::Mn:
        case GeneralCategory::Mc:
        case GeneralCategory::Me:
        case GeneralCategory::Nd:
        case GeneralCategory::Nl:
        case GeneralCategory::No:
            return true;
        default:
            return false;
    }
}

bool isControl(char32_t scalar) {
    const GeneralCategory category = generalCategory(scalar);
    return category == GeneralCategory::Cc || category == GeneralCategory::Cf;
}

NumericType numericType(char32_t scalar) {
    switch (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL:
            return NumericType::decimal;
        case U_NT_DIGIT:
            return NumericType::digit;
        case U_NT_NUMERIC:
            return NumericType::numeric;
        default:
            return NumericType::none;
    }
}

}  // namespace ulvex::platform::unicode
