/*
 * Measures UTF-8 text with ICU: whether it holds only white space, and how many grapheme clusters
 * it contains.
 */
#include "detection/text_measure.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace fl {

bool isBlankText(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves `i` past one code point and sets `c` negative on a malformed sequence.
        U8_NEXT(bytes, i, length, c);
        // An invalid sequence is content, not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    // Empty input skips the loop, so it counts as blank.
    return true;
}

std::size_t graphemeCount(std::string_view utf8) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator this falls back to code points, so "e" followed by a combining accent
    // counts 2 instead of 1.
    if (U_FAILURE(status) || !it) return static_cast<std::size_t>(text.countChar32());
    it->setText(text);
    std::size_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

}  // namespace fl
