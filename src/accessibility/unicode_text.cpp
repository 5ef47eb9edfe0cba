#include "accessibility/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace fl {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool invisible(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    const auto category = u_charType(c);
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

}  // namespace

std::string unicodeLowercased(std::string_view text) {
    icu::UnicodeString s = fromUtf8(text);
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

std::string normalizeAppName(std::string_view name) {
    icu::UnicodeString lower = fromUtf8(name);
    lower.toLower(icu::Locale::getRoot());

    icu::UnicodeString kept;
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        if (!invisible(c)) kept.append(c);
        i += U16_LENGTH(c);
    }

    int32_t begin = 0;
    int32_t end = kept.length();
    while (begin < end && u_isUWhiteSpace(kept.char32At(begin))) begin += U16_LENGTH(kept.char32At(begin));
    while (end > begin) {
        const int32_t last = kept.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(kept.char32At(last))) break;
        end = last;
    }
    return toUtf8(kept.tempSubStringBetween(begin, end));
}

}  // namespace fl
