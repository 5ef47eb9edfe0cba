#include "decision/terminal_secret_sanitizer.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fl {

namespace {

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
bool isBlankOrTab(char16_t c) { return u_isblank(c); }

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

}  // namespace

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

std::string shellWord(std::string_view text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%';
    };
    if (!text.empty() && text.front() != '-' && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    return shellSingleQuoted(text);
}

TerminalSecretSanitizer::TerminalSecretSanitizer(std::filesystem::path temporaryDirectory,
                                                 SecretFileTracking& tracker)
    : temporaryDirectory_(std::move(temporaryDirectory)),
      tracker_(tracker),
      exportPattern_(compile(EXPORT_PATTERN, UREGEX_MULTILINE)),
      tokenPattern_(compile(TOKEN_PATTERN, 0)) {}

TerminalSecretSanitizer::~TerminalSecretSanitizer() = default;

std::optional<std::string> TerminalSecretSanitizer::sanitize(std::string_view command) const {
    const auto text = trimmed(
        icu::UnicodeString::fromUTF8(icu::StringPiece(command.data(), static_cast<int32_t>(command.size()))),
        isWhitespaceOrNewline);
    if (auto rewritten = rewriteExport(text)) return rewritten;
    return rewriteToken(text);
}

std::optional<std::string> TerminalSecretSanitizer::rewriteExport(const icu::UnicodeString& text) const {
    if (!exportPattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(exportPattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

    const std::string name = toUtf8(matcher->group(1, status));
    const std::string value = toUtf8(trimmed(matcher->group(2, status), isBlankOrTab));
    if (U_FAILURE(status) || name.empty() || value.empty()) return std::nullopt;

    const auto path = writeSecretFile("fl_" + name + "_XXXXXX", value);
    if (!path) return std::nullopt;
    tracker_.trackSecretFile(*path);
    return "export " + name + "=\"$(<" + shellWord(*path) + ")\"; " + std::string(REMOVE_COMMAND) + " " +
           shellSingleQuoted(*path) + ";";
}

std::optional<std::string> TerminalSecretSanitizer::rewriteToken(const icu::UnicodeString& text) const {
    if (!tokenPattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(tokenPattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

    const int32_t start = matcher->start(2, status);
    const int32_t end = matcher->end(2, status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    const std::string token = toUtf8(text.tempSubStringBetween(start, end));

    const auto path = writeSecretFile("fl_curl_secret.XXXXXX", token);
    if (!path) return std::nullopt;

    icu::UnicodeString command(text);
    command.replace(start, end - start,
                    icu::UnicodeString::fromUTF8(icu::StringPiece(TOKEN_SUBSTITUTION.data(),
                                                                  static_cast<int32_t>(TOKEN_SUBSTITUTION.size()))));
    tracker_.trackSecretFile(*path);
    return "( SECRET=" + shellSingleQuoted(*path) + "; trap 'rm -f \"$SECRET\"' EXIT INT TERM; " + toUtf8(command) +
           " )";
}

std::optional<std::string> TerminalSecretSanitizer::writeSecretFile(const std::string& name,
                                                                    const std::string& content) const {
    const std::string pattern = (temporaryDirectory_ / name).string();
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    // New, exclusive and readable by the user only; not inherited by processes we start.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const bool written = writeAll(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // A partial file would hand the command a wrong secret.
        ::unlink(path.data());
        return std::nullopt;
    }
    return std::string(path.data());
}

}  // namespace fl
