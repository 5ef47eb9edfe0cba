/*
 * Turns a terminal command that exposes a secret into one that reads the secret from a private
 * temporary file. `plan` trims the command, tries the export pattern before the token pattern, and
 * hands the match to `placeSecret`. `placeSecret` turns UTF-16 match offsets into byte offsets in
 * the trimmed line and accepts only a position where a command substitution gives the program the
 * same bytes. `canRewrite` stops after planning. `sanitize` also writes the file with `mkostemp`,
 * registers it with the tracker, and builds the new line around the planned byte range.
 */
#include "decision/terminal_secret_sanitizer.h"

#include "decision/shell_command_line.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fl {

namespace {

// Compiles a pattern given as UTF-8. A pattern that fails to compile yields null, and the matching
// planning method then never finds anything.
std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern, uint32_t flags) {
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
        where, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

std::string toUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Trims code units for which `drop` holds from both ends. Every character these predicates
// accept lies in the Basic Multilingual Plane, so code units are enough.
template <typename Predicate>
icu::UnicodeString trimmed(const icu::UnicodeString& s, Predicate drop) {
    int32_t begin = 0;
    int32_t end = s.length();
    while (begin < end && drop(s.charAt(begin))) ++begin;
    while (end > begin && drop(s.charAt(end - 1))) --end;
    return icu::UnicodeString(s, begin, end - begin);
}

bool isWhitespaceOrNewline(char16_t c) { return u_isUWhiteSpace(c); }

// Loops because `write` may accept fewer bytes than asked. EINTR is retried; any other error
// returns false with the file possibly half written, for the caller to remove.
bool writeAll(int fd, const std::string& content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}


// Characters that mean themselves in every shell, outside quotes and anywhere in a word.
bool isLiteralOutsideQuotes(std::string_view text) {
    // A leading `~` would be tilde-expanded and a leading `=` can be expanded by zsh, so both are
    // refused here even though `=` is accepted later in the word, as in `NAME=`.
    if (text.empty() || text.front() == '~' || text.front() == '=') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ',' || c == ':' || c == '/' || c == '+' || c == '@' || c == '%' || c == '^' ||
               c == '=';
    });
}

// Characters that mean themselves inside double quotes in every shell (interactive bash expands `!`).
bool isLiteralInsideDoubleQuotes(std::string_view text) {
    // These are the characters that still trigger expansion or escaping inside double quotes:
    // dollar, backtick, backslash, the double quote itself and `!`.
    return text.find_first_of("$`\\\"!") == std::string_view::npos;
}

// Where the secret found at [start, end) (UTF-16 units of `text`) can be replaced by a read of
// its file so that the program still receives the same bytes; nothing when it cannot.
std::optional<TerminalSecretSanitizer::Plan> placeSecret(const icu::UnicodeString& text, const std::string& line,
                                                         int32_t start, int32_t end) {
    // Converts UTF-16 offsets to UTF-8 byte offsets by encoding the prefix. For "é KEY" with the
    // match at unit 2, the prefix "é " encodes to 3 bytes, so s = 3.
    const auto s = toUtf8(text.tempSubString(0, start)).size();
    const auto e = s + toUtf8(text.tempSubStringBetween(start, end)).size();
    const auto words = simpleCommandWords(line);
    // The secret must lie wholly inside one word and one piece of it, so a match that straddles
    // two words or a quote boundary yields no plan.
    if (!words) return std::nullopt;
    const auto word = std::find_if(words->begin(), words->end(),
                                   [&](const ShellWord& w) { return w.begin <= s && e <= w.end; });
    if (word == words->end()) return std::nullopt;
    const auto piece = std::find_if(word->pieces.begin(), word->pieces.end(), [&](const ShellPiece& p) {
        return p.contentBegin <= s && e <= p.contentEnd;
    });
    if (piece == word->pieces.end()) return std::nullopt;

    TerminalSecretSanitizer::Plan plan;
    plan.line = line;
    plan.secret = line.substr(s, e - s);
    const std::string_view secret = plan.secret;
    switch (piece->quoting) {
        case ShellPiece::Quoting::dbl:
            // Inside double quotes the secret alone gives way to the substitution.
            if (!isLiteralInsideDoubleQuotes(secret) || (s > 0 && line[s - 1] == '\\')) return std::nullopt;
            plan.begin = s;
            plan.end = e;
            plan.insideDoubleQuotes = true;
            return plan;
        case ShellPiece::Quoting::single:
            // Single quotes would keep the substitution literal: only a whole quoted word is replaced.
            if (s != piece->contentBegin || e != piece->contentEnd) return std::nullopt;
            // The replaced range widens to the quotes themselves, so `'abc'` becomes the
            // double-quoted substitution.
            plan.begin = piece->begin;
            plan.end = piece->end;
            break;
        case ShellPiece::Quoting::none:
            // An escape in the unquoted piece, or any character outside the literal set, means the
            // bytes the program sees differ from the text, so the line is left alone.
            if (piece->hasEscape || !isLiteralOutsideQuotes(secret)) return std::nullopt;
            plan.begin = s;
            plan.end = e;
            break;
    }
    // The rest of a word: alone, or after plain characters (`NAME=`, `X-API-Key:`) that mean
    // themselves in every shell, so the substitution is never split or globbed.
    if (plan.end != word->end) return std::nullopt;
    // For `X-API-Key:abcdef0123456789` the prefix is `X-API-Key:`, which is all literal, and the
    // secret ends the word, so the plan stands.
    const std::string_view prefix = std::string_view(line).substr(word->begin, plan.begin - word->begin);
    if (!prefix.empty() && !isLiteralOutsideQuotes(prefix)) return std::nullopt;
    return plan;
}

}  // namespace

// Each embedded quote closes the quoting, adds an escaped quote and reopens it. For example,
// `it's` becomes `'it'\''s'`.
std::string shellSingleQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += R"('\'')";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

// The text is returned bare only when it is non-empty, does not start with `-`, and every
// character is in the plain set. An empty text becomes `''`.
std::string shellWord(std::string_view text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
    };
    if (!text.empty() && text.front() != '-' && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    return shellSingleQuoted(text);
}

// The patterns are compiled once. The export pattern is multi-line, so its `$` also matches at
// each line end.
TerminalSecretSanitizer::TerminalSecretSanitizer(std::filesystem::path temporaryDirectory,
                                                 SecretFileTracking& tracker)
    : temporaryDirectory_(std::move(temporaryDirectory)),
      tracker_(tracker),
      exportPattern_(compile(EXPORT_PATTERN, UREGEX_MULTILINE)),
      tokenPattern_(compile(TOKEN_PATTERN, 0)) {}

TerminalSecretSanitizer::~TerminalSecretSanitizer() = default;

std::optional<TerminalSecretSanitizer::Plan> TerminalSecretSanitizer::plan(std::string_view command) const {
    // Without a private folder no secret file can be written.
    if (temporaryDirectory_.empty()) return std::nullopt;
    // Plan offsets refer to this trimmed text. That is why `sanitize` rebuilds from `Plan::line`
    // rather than from the caller's command.
    const auto text = trimmed(
        icu::UnicodeString::fromUTF8(icu::StringPiece(command.data(), static_cast<int32_t>(command.size()))),
        isWhitespaceOrNewline);
    const std::string line = toUtf8(text);
    if (auto found = planExport(text, line)) return found;
    return planToken(text, line);
}

bool TerminalSecretSanitizer::canRewrite(std::string_view command) const { return plan(command).has_value(); }

std::optional<std::string> TerminalSecretSanitizer::sanitize(std::string_view command) const {
    const auto found = plan(command);
    if (!found) return std::nullopt;
    const std::string& line = found->line;
    const std::string before = line.substr(0, found->begin);
    const std::string after = line.substr(found->end);
    // For `export API=abc` the result is `export API="$(cat '/p/f')"; /bin/rm -f '/p/f';`. The
    // substitution is wrapped in double quotes only when it is not already inside them.
    if (found->shape == Shape::exportValue) {
        const auto path = writeSecretFile("fl_" + found->name + "_XXXXXX", found->secret);
        if (!path) return std::nullopt;
        tracker_.trackSecretFile(*path);
        const std::string read = "$(cat " + shellSingleQuoted(*path) + ")";
        return before + (found->insideDoubleQuotes ? read : "\"" + read + "\"") + after + "; " +
               std::string(REMOVE_COMMAND) + " " + shellSingleQuoted(*path) + ";";
    }
    // A token line runs in a subshell that sets SECRET and removes the file on exit or interrupt.
    // The variable stays inside the parentheses, and TOKEN_SUBSTITUTION reads the file through it.
    const auto path = writeSecretFile("fl_curl_secret.XXXXXX", found->secret);
    if (!path) return std::nullopt;
    tracker_.trackSecretFile(*path);
    const std::string read(TOKEN_SUBSTITUTION);
    const std::string rewritten = before + (found->insideDoubleQuotes ? read : "\"" + read + "\"") + after;
    return "( SECRET=" + shellSingleQuoted(*path) + "; trap 'rm -f \"$SECRET\"' EXIT INT TERM; " + rewritten + " )";
}

std::optional<TerminalSecretSanitizer::Plan> TerminalSecretSanitizer::planExport(const icu::UnicodeString& text,
                                                                                 const std::string& line) const {
    if (!exportPattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(exportPattern_->matcher(text, status));
    // Only the first match is used. A failed matcher creation or search gives no plan.
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

    const std::string name = toUtf8(matcher->group(1, status));
    const int32_t start = matcher->start(2, status);
    const int32_t end = matcher->end(2, status);
    // An empty value or a missing group 2 gives no plan.
    if (U_FAILURE(status) || name.empty() || start < 0 || end <= start) return std::nullopt;
    auto placed = placeSecret(text, line, start, end);
    if (!placed) return std::nullopt;
    placed->shape = Shape::exportValue;
    placed->name = name;
    return placed;
}

std::optional<TerminalSecretSanitizer::Plan> TerminalSecretSanitizer::planToken(const icu::UnicodeString& text,
                                                                                const std::string& line) const {
    if (!tokenPattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(tokenPattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

    // Only the token in group 2 is replaced; the keyword in group 1 stays on the line.
    const int32_t start = matcher->start(2, status);
    const int32_t end = matcher->end(2, status);
    if (U_FAILURE(status) || start < 0 || end <= start) return std::nullopt;
    auto placed = placeSecret(text, line, start, end);
    if (!placed) return std::nullopt;
    placed->shape = Shape::token;
    return placed;
}

std::optional<std::string> TerminalSecretSanitizer::writeSecretFile(const std::string& name,
                                                                    const std::string& content) const {
    // `mkostemp` needs a writable, NUL-terminated buffer ending in six X. The names that
    // `sanitize` passes end that way.
    const std::string pattern = (temporaryDirectory_ / name).string();
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    // New, exclusive and readable by the user only; not inherited by processes we start.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const bool written = writeAll(fd, content);
    // The close result is checked too, since a failed close can mean the content never reached the
    // file.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // A partial file would hand the command a wrong secret.
        ::unlink(path.data());
        return std::nullopt;
    }
    // `mkostemp` replaced the X in the buffer, so this is the path of the file actually created.
    return std::string(path.data());
}

}  // namespace fl
