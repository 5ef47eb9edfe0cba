#include "engine/detect/false_positive_filters.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cctype>
#include <cmath>
#include <string>

namespace fl::detect {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is lower case already; no allocation, since this runs for every candidate.
bool containsFolded(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lowerChar(haystack[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

bool equalsFolded(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerChar(a[i]) != lowerB[i]) return false;
    }
    return true;
}
bool isIdentChar(char c) { return isAlnum(c) || c == '_'; }

constexpr std::string_view PLACEHOLDER_MARKERS[] = {
    "example", "placeholder", "changeme", "change_me", "change-me", "your_", "your-", "yourpass",
    "yourkey", "yoursecret", "yourtoken", "redacted", "xxxxx", "*****", "dummy", "sample", "insert_",
    "insert-", "replace_me", "replaceme", "replace-me", "todo", "fixme", "<", ">", "\u2026", "_here", "-here", "...",
    // Documentation writes digits in order ("abcdef.0123456789abcdef"); a random value never does.
    "0123456789",
};

constexpr std::string_view PLACEHOLDER_WORDS[] = {
    "password", "passwd", "pass", "pwd", "secret", "secrets", "token", "apikey", "api_key", "key",
    "changeit", "admin", "root", "test", "testing", "guest", "user", "username", "none", "null", "nil", "undefined",
    "true", "false", "yes", "no", "on", "off", "empty", "hidden", "masked", "required", "optional", "string", "str",
    "text", "value", "default", "unknown", "n/a", "na", "tbd", "foo", "bar", "baz", "foobar", "mypassword",
    "mysecret", "secretpassword", "yourpassword", "newpassword", "oldpassword", "int", "bool", "boolean", "object", "bytes", "secretstr",
    "securestring", "char", "varchar", "sensitive", "encrypted", "set", "unset", "env", "inherit", "prompt",
};

constexpr std::string_view HASH_WORDS[] = {
    "sha", "md5", "hash", "digest", "checksum", "commit", "integrity", "etag", "fingerprint",
    "revision", "rev ", "merge", "cherry-pick", "git ", "object", "blob", "tree ", "sum ", "crc",
};

constexpr std::string_view CODE_KEYWORDS[] = {
    "none", "null", "nil", "true", "false", "self", "this", "new", "await", "function", "lambda",
    "return", "undefined", "os", "env", "process", "config", "settings", "args", "params", "request", "req", "form",
    "input", "getpass", "prompt", "secrets", "vault", "data", "options", "opts", "props", "state", "ctx",
};

}  // namespace

double shannonEntropy(std::string_view text) {
    if (text.empty()) return 0.0;
    std::array<std::size_t, 256> counts{};
    for (char c : text) ++counts[static_cast<unsigned char>(c)];
    double entropy = 0.0;
    const double n = static_cast<double>(text.size());
    for (std::size_t count : counts) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / n;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

bool isDocumentationPlaceholder(std::string_view value) { return hasPlaceholderMarker(value) || hasExampleRun(value); }

bool hasPlaceholderMarker(std::string_view value) {
    // Fold once (on the stack for the usual short values), then let find() do the searching.
    char buffer[512];
    std::string heap;
    std::string_view folded;
    if (value.size() <= sizeof buffer) {
        for (std::size_t i = 0; i < value.size(); ++i) buffer[i] = lowerChar(value[i]);
        folded = std::string_view(buffer, value.size());
    } else {
        heap = lower(value);
        folded = heap;
    }
    return std::any_of(std::begin(PLACEHOLDER_MARKERS), std::end(PLACEHOLDER_MARKERS),
                       [&](std::string_view marker) { return folded.find(marker) != std::string_view::npos; });
}

bool hasExampleRun(std::string_view value) {
    constexpr std::size_t RUN = 7;
    std::size_t run = 1;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char a = value[i - 1], b = value[i];
        // Letters in one case, as documentation writes them ("ABCDEFG", "abcdefg").
        const bool letters = ((a >= 'a' && a < 'z') || (a >= 'A' && a < 'Z')) && b == a + 1;
        const bool digits = a >= '0' && a <= '9' && b == (a == '9' ? '0' : a + 1);
        run = (letters || digits) ? run + 1 : 1;
        if (run >= RUN) return true;
    }
    return false;
}

bool isPlaceholderWord(std::string_view value) {
    return std::any_of(std::begin(PLACEHOLDER_WORDS), std::end(PLACEHOLDER_WORDS),
                       [&](std::string_view word) { return equalsFolded(value, word); });
}

bool isTemplated(std::string_view v) {
    // A reference quoted once more inside the value ("'$PRECOMPILE_PASSWORD'") is still a reference.
    while (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (v.empty()) return false;
    for (std::string_view marker : {"${", "{{", "{%", "#{", "%(", "$(", "<%", "[[", "%s", "%v"}) {
        if (v.find(marker) != std::string_view::npos) return true;
    }
    const char first = v.front(), last = v.back();
    if (first == '$' && v.size() > 1 && (std::isalpha(static_cast<unsigned char>(v[1])) || v[1] == '_')) return true;
    if (first == '<' && last == '>') return true;
    if (first == '%' && last == '%' && v.size() > 2) return true;
    if (first == '@' && last == '@' && v.size() > 2) return true;
    if (v.size() > 4 && v.substr(0, 2) == "__" && v.substr(v.size() - 2) == "__") return true;
    if (first == '{' && last == '}') return true;
    return false;
}

bool isSequentialOrRepeated(std::string_view value) {
    if (value.size() < 3) return true;
    const std::string v = lower(value);
    // Runs of one character, or steps of +1/-1 ("1234", "dcba"), covering most of the value.
    std::size_t same = 0, step = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const int d = static_cast<unsigned char>(v[i]) - static_cast<unsigned char>(v[i - 1]);
        if (d == 0) ++same;
        if (d == 1 || d == -1) ++step;
    }
    const double pairs = static_cast<double>(v.size() - 1);
    if (static_cast<double>(same) / pairs >= 0.6 || static_cast<double>(step) / pairs >= 0.7 ||
        static_cast<double>(same + step) / pairs >= 0.85) {
        return true;
    }
    // Keyboard rows.
    for (std::string_view row : {"qwertyuiop", "asdfghjkl", "zxcvbnm", "1qaz2wsx3edc", "!@#$%^&*()"}) {
        if (v.size() >= 6 && std::string_view(row).find(v) != std::string_view::npos) return true;
    }
    // A short unit repeated: "abcabcabc", "ab12ab12ab12".
    for (std::size_t unit = 1; unit <= v.size() / 3; ++unit) {
        bool repeats = true;
        for (std::size_t i = unit; i < v.size() && repeats; ++i) repeats = v[i] == v[i % unit];
        if (repeats) return true;
    }
    return false;
}

bool isUuid(std::string_view v) {
    if (v.size() != 36) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : !std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
}

bool isHexDigestShaped(std::string_view v) {
    if (!std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    return v.size() == 32 || v.size() == 40 || v.size() == 56 || v.size() == 64 || v.size() == 96 ||
           v.size() == 128 || (v.size() >= 7 && v.size() <= 12);
}

bool hasHashContext(std::string_view line) {
    return std::any_of(std::begin(HASH_WORDS), std::end(HASH_WORDS),
                       [&](std::string_view w) { return containsFolded(line, w); });
}

bool looksLikeCodeExpression(std::string_view v) {
    if (v.empty()) return true;
    if (v.find('(') != std::string_view::npos || v.find(')') != std::string_view::npos) return true;
    if (v.front() == '[' || v.front() == '{' || v.front() == '&' || v.front() == '*' || v.front() == '!') return true;
    if (v.substr(0, 2) == "::" || v.find("->") != std::string_view::npos || v.find("^.") != std::string_view::npos) {
        return true;  // member access through a pointer (C, Pascal)
    }
    // A member path: identifiers joined by dots, "::" or an index ("config.db.password", "ENV['X']").
    if (v.find('[') != std::string_view::npos) return true;
    bool dotted = false;
    std::size_t i = 0;
    while (i < v.size()) {
        if (!(std::isalpha(static_cast<unsigned char>(v[i])) || v[i] == '_' || v[i] == '$')) return false;
        while (i < v.size() && (isIdentChar(v[i]) || v[i] == '$')) ++i;
        if (i == v.size()) break;
        if (v[i] == '.' || v[i] == ':') {
            dotted = true;
            while (i < v.size() && (v[i] == '.' || v[i] == ':')) ++i;
            if (i == v.size()) return false;
            continue;
        }
        return false;
    }
    if (dotted) return true;
    return std::any_of(std::begin(CODE_KEYWORDS), std::end(CODE_KEYWORDS),
                       [&](std::string_view word) { return equalsFolded(v, word); });
}

bool isWordLike(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ' ';
    });
}

}  // namespace fl::detect
