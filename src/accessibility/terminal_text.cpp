#include "accessibility/terminal_text.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

namespace fl {

namespace {

icu::UnicodeString fromUtf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::unique_ptr<const icu::RegexPattern> compile(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<const icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, parseError, status));
    if (U_FAILURE(status)) throw std::logic_error("invalid built-in regular expression");
    return compiled;
}

// Compiled once; a pattern is only read afterwards, which is safe from any thread.
const icu::RegexPattern& escapeSequence() {
    // Colour and cursor sequences of terminal output.
    static const auto pattern = compile(u"\\x1b\\[[0-9;]*[a-zA-Z]");
    return *pattern;
}

const icu::RegexPattern& prompt() {
    // The shortest run at the start of the line that ends in a prompt character and a blank
    // (plus a lone prompt character right after it, as in "user@host ~ % "). Never longer: what
    // follows is the user's own text, and `#`, `$`, `%` or `~` in it must not move the cut past
    // a secret. Prompts hold no quotes or `=`, so a typed assignment is never taken for one.
    static const auto pattern = compile(u"^[^'\"=]*?[%\\$#❯~](?:[ \\t]+[%\\$#❯~](?=[ \\t]))*[ \\t]+");
    return *pattern;
}

bool isLineBreak(char16_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Blanks are tabs and space separators; a line of them counts as empty.
bool isBlankLine(const icu::UnicodeString& line) {
    for (int32_t i = 0; i < line.length(); i = line.moveIndex32(i, 1)) {
        if (!isBlank(line.char32At(i))) return false;
    }
    return true;
}

icu::UnicodeString withoutEscapes(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> escapes(escapeSequence().matcher(text, status));
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out = escapes->replaceAll(icu::UnicodeString(), status);
    return U_SUCCESS(status) ? out : icu::UnicodeString();
}

TerminalCommand cutPrompt(const icu::UnicodeString& line) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(prompt().matcher(line, status));
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
        const int32_t end = matcher->end(status);
        if (U_SUCCESS(status)) return {toUtf8(icu::UnicodeString(line, end)), true};
    }
    return {toUtf8(line), false};
}

}  // namespace

TerminalCommand commandOnLastLine(std::string_view buffer) {
    const icu::UnicodeString text = withoutEscapes(fromUtf8(buffer));
    // The last line with something on it, kept as it is (blanks and all).
    int32_t end = text.length();
    while (end > 0) {
        int32_t start = end;
        while (start > 0 && !isLineBreak(text.charAt(start - 1))) --start;
        icu::UnicodeString candidate(text, start, end - start);
        if (!isBlankLine(candidate)) return cutPrompt(candidate);
        end = start - 1;
    }
    return {};
}

TerminalCommand commandAtInsertionPoint(std::string_view before, std::string_view after) {
    const icu::UnicodeString head = fromUtf8(before);
    const icu::UnicodeString tail = fromUtf8(after);
    int32_t start = head.length();
    while (start > 0 && !isLineBreak(head.charAt(start - 1))) --start;
    int32_t stop = 0;
    while (stop < tail.length() && !isLineBreak(tail.charAt(stop))) ++stop;

    icu::UnicodeString line(head, start);
    line.append(tail, 0, stop);
    line = withoutEscapes(line);
    if (isBlankLine(line)) return {};
    // The prompt is cut first: its own trailing blank is part of it.
    TerminalCommand found = cutPrompt(line);
    icu::UnicodeString command = icu::UnicodeString::fromUTF8(found.command);
    int32_t trimmed = command.length();
    while (trimmed > 0) {
        const int32_t previous = command.moveIndex32(trimmed, -1);
        if (!isBlank(command.char32At(previous))) break;
        trimmed = previous;
    }
    command.truncate(trimmed);
    found.command = toUtf8(command);
    return found;
}

}  // namespace fl
