#include "engine/detect/extractors.h"

#include "engine/detect/text_offsets.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace fl::detect {
namespace {

constexpr std::size_t MAX_VALUE = 1024;
constexpr std::size_t MAX_BLOCK = 64 * 1024;
// A key is an identifier and an operator a few characters; walks back over them stop here.
constexpr std::size_t MAX_KEY = 256;
constexpr std::size_t MAX_OPERATOR = 16;
// Armour headers of a key block ("Proc-Type: ...") are short, and a PuTTY MAC line is 64 hex digits.
constexpr std::size_t MAX_HEADER_LINE = 256;
constexpr std::size_t MAX_MAC_LINE = 256;

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isTokenChar(char c) {
    return isAlnum(c) || c == '_' || c == '+' || c == '/' || c == '.' || c == '~' || c == '%' || c == '-';
}
bool isKeyChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }
bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }


// A quoted or bare value starting at `pos` (after optional blanks). Bare values stop at blanks and
// at the characters in `stops`.
std::optional<Extraction> parseValue(std::string_view text, std::size_t pos, std::string_view stops) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos >= text.size()) return std::nullopt;
    // String prefixes: r"..", b'..', f"..", u"..", @".." (C#).
    if (pos + 1 < text.size() && isQuote(text[pos + 1]) && std::string_view("rbfuRBFU@").find(text[pos]) != std::string_view::npos) {
        ++pos;
    }
    const char q = text[pos];
    if (isQuote(q)) {
        const std::size_t start = pos + 1;
        // The closing quote on the same line, no further than a value can run.
        const std::size_t limit = std::min(text.size(), start + MAX_VALUE + 2);
        std::size_t i = start;
        while (i < limit && text[i] != q && text[i] != '\n') {
            if (text[i] == '\\' && i + 1 < limit && text[i + 1] != '\n') ++i;
            ++i;
        }
        if (i >= limit || text[i] != q || i - start > MAX_VALUE) return std::nullopt;
        return Extraction{start, i, true, {}, false};
    }
    std::size_t i = pos;
    while (i < text.size() && !isSpace(text[i]) && stops.find(text[i]) == std::string_view::npos && i - pos <= MAX_VALUE) ++i;
    if (i == pos || i - pos > MAX_VALUE) return std::nullopt;
    return Extraction{pos, i, false, {}, false};
}

// "{p;w}}d}" -> "p;w}}d": the closing brace is one not doubled, on the same line.
std::optional<Extraction> bracedValue(std::string_view text, std::size_t open) {
    const std::size_t start = open + 1;
    const std::size_t limit = std::min(text.size(), start + MAX_VALUE);
    std::size_t i = start;
    while (i < limit && text[i] != '\n') {
        if (text[i] == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                i += 2;
                continue;
            }
            break;
        }
        ++i;
    }
    if (i >= limit || text[i] != '}' || i == start) return std::nullopt;
    // Only a connection string's field ends there; "{x}" in code or a template goes on otherwise.
    const std::size_t after = i + 1;
    if (after < text.size() && text[after] != ';' && !isQuote(text[after]) && !isSpace(text[after])) return std::nullopt;
    return Extraction{start, i, true, {}, false};
}

// After a quoted literal: does an operator make it part of an expression ("pre_" + f(), 'a' . $b, "%s" % x)?
bool continuesAsExpression(std::string_view text, std::size_t pos) {
    const std::size_t closing = pos;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    const char c = text[pos];
    if (c == '+' || c == '%' || c == '*' || c == '[') return true;
    if (c == '|' && pos + 1 < text.size() && text[pos + 1] == '|') return true;
    // PHP's concatenation ("'a' . $b", "'a'.$b"); a method call on the literal ("pw".encode()) keeps it a
    // literal, and so does a full stop that ends a sentence ("password "Xy7!q". Thanks").
    if (c == '.' && pos + 1 < text.size()) {
        const char next = text[pos + 1];
        return next == '$' || isQuote(next) || (pos > closing && isBlank(next));
    }
    return false;
}

// Whether the config line that starts at `lineStart` (or, for a position past a line end, the line
// before it) names a user: "user = app", "username: dana", "DB_USER=app", "$user = 'admin';".
bool namesUserKey(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (isBlank(line[i]) || line[i] == '-' || line[i] == '$' || isQuote(line[i]))) ++i;
    std::size_t k = i;
    while (k < line.size() && k - i < 64 && isKeyChar(line[k])) ++k;
    if (k == i) return false;
    std::string key(line.substr(i, k - i));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t op = k;
    while (op < line.size() && (isBlank(line[op]) || isQuote(line[op]))) ++op;
    if (op >= line.size() || (line[op] != '=' && line[op] != ':')) return false;
    for (std::string_view tail : {"user", "username", "user_name", "userid", "user_id", "uid", "login"}) {
        if (key == tail) return true;
        if (key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0 &&
            std::string_view("._-").find(key[key.size() - tail.size() - 1]) != std::string_view::npos) {
            return true;
        }
        // camelCase: "dbUser", "ossrhUsername".
        if (key.size() > tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0) {
            const std::size_t at = line.substr(i, k - i).size() - tail.size();
            if (std::isupper(static_cast<unsigned char>(line[i + at]))) return true;
        }
    }
    return false;
}

constexpr std::string_view ASSIGNED_STOPS = ";,)}]\"'<>|`";
constexpr std::string_view QUERY_STOPS = ";,)}]\"'<>|`&#";
constexpr std::string_view SHELL_STOPS = ";|&)<>\"'`";
// In a sentence '&', ';' and '|' are characters of a password, not shell operators.
constexpr std::string_view PROSE_STOPS = "<>\"'`";

// `pos` starts a line: that line, or the one before it when it is blank or `pos` is past the text,
// is compared; only the neighbours of a value's line are looked at, so the cost is two short lines.
bool userLineNear(TextSearch& search, std::size_t pos) {
    const std::string_view text = search.text();
    auto lineAt = [&](std::size_t start) {
        const std::size_t end = std::min(search.lineEnd(start), start + MAX_KEY);
        return text.substr(start, end - start);
    };
    if (pos < text.size() && namesUserKey(lineAt(pos))) return true;
    // The line before the value's line: `pos` is the value line's start.
    if (pos >= 2 && pos <= text.size() && text[pos - 1] == '\n') {
        const std::size_t prev = search.lineStart(pos - 2);
        if (namesUserKey(lineAt(prev))) return true;
    }
    return false;
}

std::optional<Extraction> assignedValue(TextSearch& search, std::size_t to) {
    const std::string_view text = search.text();
    // The key is the identifier just before the operator: walk back over the operator, blanks,
    // closing quotes and brackets.
    std::size_t op = to;
    while (op > 0 && to - op < MAX_OPERATOR &&
           (isBlank(text[op - 1]) || text[op - 1] == '=' || text[op - 1] == ':' || text[op - 1] == '>')) {
        --op;
    }
    std::size_t keyEnd = op;
    while (keyEnd > 0 && op - keyEnd < MAX_OPERATOR &&
           (isQuote(text[keyEnd - 1]) || text[keyEnd - 1] == ']' || isBlank(text[keyEnd - 1]))) {
        --keyEnd;
    }
    std::size_t keyStart = keyEnd;
    while (keyStart > 0 && keyEnd - keyStart < MAX_KEY && isKeyChar(text[keyStart - 1])) --keyStart;
    if (keyStart == keyEnd || (keyStart > 0 && isKeyChar(text[keyStart - 1]))) return std::nullopt;
    // Inside a URN, path or URL ("arn:aws:secretsmanager:..."), the word is part of a value, not a key.
    const bool powershellEnv =
        keyStart >= 4 && (text.substr(keyStart - 4, 4) == "env:" || text.substr(keyStart - 4, 4) == "Env:");
    // Ruby's and Elixir's symbol keys (":password => ...") are keys all the same.
    const bool symbolKey = keyStart > 0 && text[keyStart - 1] == ':' &&
                           (keyStart == 1 || (!isKeyChar(text[keyStart - 2]) && text[keyStart - 2] != ':'));
    if (keyStart > 0 && (text[keyStart - 1] == ':' || text[keyStart - 1] == '/') && !powershellEnv && !symbolKey) {
        return std::nullopt;
    }

    // "::" is a scope operator (C++, Rust, PHP), not an assignment.
    if (text.substr(op, to - op).find("::") != std::string_view::npos || (to < text.size() && text[to] == ':')) {
        return std::nullopt;
    }
    std::size_t pos = to;
    while (pos < text.size() && (text[pos] == '=' || text[pos] == '>' || isBlank(text[pos]))) ++pos;
    // In a query string, '&' ends the value.
    const bool query = keyStart > 0 && (text[keyStart - 1] == '?' || text[keyStart - 1] == '&');
    std::optional<Extraction> value;
    // ODBC and ADO.NET quote a value holding ';' in braces ("PWD={a;b}", "}}" for a brace).
    if (pos < text.size() && text[pos] == '{' && keyStart > 0 && (text[keyStart - 1] == ';' || isBlank(text[keyStart - 1]))) {
        value = bracedValue(text, pos);
    }
    if (!value) value = parseValue(text, pos, query ? QUERY_STOPS : ASSIGNED_STOPS);
    if (!value) return std::nullopt;
    value->key = text.substr(keyStart, keyEnd - keyStart);
    if (value->quoted) value->computed = continuesAsExpression(text, value->end + 1);
    // Frameworks mark encoded keys with a scheme ("APP_KEY=base64:..."); the secret is what follows.
    if (text.substr(value->start, 7) == "base64:" && value->end - value->start > 7) value->start += 7;
    // Config-like: the key opens its line (after indentation, "export ", "- " or "$env:") and is
    // followed directly by '=' or by ':'.
    const std::size_t lineStart = search.lineStart(keyStart);
    std::string_view prefix = text.substr(lineStart, std::min(keyStart - lineStart, MAX_KEY));
    while (!prefix.empty() && (isBlank(prefix.front()) || prefix.front() == '-')) prefix.remove_prefix(1);
    for (std::string_view lead : {"export ", "set ", "$env:", "ENV ", "\"", "'"}) {
        if (prefix.substr(0, lead.size()) == lead) prefix.remove_prefix(lead.size());
    }
    while (!prefix.empty() && isBlank(prefix.front())) prefix.remove_prefix(1);
    std::size_t opChar = keyEnd;
    while (opChar < to && isQuote(text[opChar])) ++opChar;
    value->configLike = prefix.empty() && keyStart - lineStart <= MAX_KEY && opChar < text.size() && (text[opChar] == '=' || text[opChar] == ':');
    if (value->configLike) value->besideUser = userLineNear(search, lineStart) || userLineNear(search, search.lineEnd(to) + 1);
    return value;
}

std::optional<Extraction> urlPassword(std::string_view text, std::size_t to) {
    std::size_t i = to;
    while (i < text.size() && i - to <= 256) {
        const char c = text[i];
        if (c == '@') break;
        if (isSpace(c) || c == '/' || c == '?' || c == '#' || isQuote(c) || c == '<' || c == '>') return std::nullopt;
        ++i;
    }
    if (i >= text.size() || text[i] != '@' || i == to) return std::nullopt;
    // An unescaped '@' in the password ("user:p@ss@host"): the host follows the last '@' before the
    // path, and a host name holds no '#', '!' or further '@'.
    std::size_t j = i + 1;
    while (j < text.size() && j - to <= 256) {
        const char c = text[j];
        if (isSpace(c) || c == '/' || c == '?' || isQuote(c) || c == '<' || c == '>' || c == ',' || c == ';') break;
        if (c == '@') i = j;
        ++j;
    }
    return Extraction{to, i, false, {}, false};
}

std::optional<Extraction> userPassword(std::string_view text, std::size_t to) {
    std::size_t pos = to;
    while (pos < text.size() && (isBlank(text[pos]) || text[pos] == '=')) ++pos;
    auto value = parseValue(text, pos, SHELL_STOPS);
    if (!value) return std::nullopt;
    const std::string_view word = text.substr(value->start, value->end - value->start);
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos || colon + 1 >= word.size()) return std::nullopt;
    value->start += colon + 1;
    return value;
}

std::optional<Extraction> echoedValue(TextSearch& search, std::size_t from) {
    const std::string_view text = search.text();
    // The echo starts the command: no further back than a command line's length.
    const std::size_t lineStart = std::max(search.lineStart(from), from > LINE_REACH ? from - LINE_REACH : 0);
    const std::string_view before = text.substr(lineStart, from - lineStart);
    std::size_t at = std::string_view::npos;
    std::size_t skip = 0;
    for (std::string_view verb : {"echo ", "printf "}) {
        const std::size_t found = before.rfind(verb);
        if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) {
            at = found;
            skip = verb.size();
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = lineStart + at + skip;
    // Options of echo itself ("-n", "-e").
    while (pos + 1 < from && text[pos] == '-' && (text[pos + 1] == 'n' || text[pos + 1] == 'e')) {
        pos += 2;
        while (pos < from && (text[pos] == 'n' || text[pos] == 'e')) ++pos;
        while (pos < from && isBlank(text[pos])) ++pos;
    }
    auto value = parseValue(text, pos, SHELL_STOPS);
    if (!value || value->end > from) return std::nullopt;
    return value;
}

std::optional<Extraction> xmlElement(std::string_view text, std::size_t to) {
    const std::size_t reach = std::min(text.size() - std::min(to, text.size()), MAX_VALUE + 1);
    const std::size_t found = text.substr(to, reach).find_first_of("<\n");
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t lt = to + found;
    if (text[lt] != '<' || lt + 1 >= text.size() || text[lt + 1] != '/') return std::nullopt;
    std::size_t start = to, end = lt;
    while (start < end && isBlank(text[start])) ++start;
    while (end > start && isBlank(text[end - 1])) --end;
    if (start == end) return std::nullopt;
    return Extraction{start, end, false, {}, false};
}

std::optional<Extraction> pemBlock(TextSearch& search, std::size_t from, std::size_t to) {
    const std::string_view text = search.text();
    const std::size_t limit = charBoundaryAtOrBefore(text, std::min(text.size(), to + MAX_BLOCK));
    const std::size_t endMarker = search.nextBlockEnd(to);
    if (endMarker != std::string_view::npos && endMarker + 9 <= limit) {
        const std::size_t reach = std::min(limit, endMarker + 80 + 4) - (endMarker + 9);
        const std::size_t close = text.substr(endMarker + 9, reach).find("-----");
        if (close != std::string_view::npos) return Extraction{from, endMarker + 9 + close + 5, false, {}, false};
    }
    // Truncated paste: the block runs as far as its body does: base64 lines (armour headers first),
    // up to a blank line or anything else. A walk never crosses another BEGIN line (headers hold no
    // "-----", bodies no '-'), so the walks of all blocks in a text add up to one pass.
    auto isBody = [](char c) { return isAlnum(c) || c == '+' || c == '/' || c == '='; };
    auto blankUpTo = [&](std::size_t i, std::size_t lineEnd) {
        while (i < lineEnd && isSpace(text[i])) ++i;
        return i == lineEnd;
    };
    std::size_t i = to, end = to;
    bool sawBody = false;
    while (i < limit) {
        const std::size_t lineEnd = std::min(search.lineEnd(i), limit);
        if (!sawBody && lineEnd - i <= MAX_HEADER_LINE) {
            std::string_view line = text.substr(i, lineEnd - i);
            while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
            if (!line.empty() && line.find(": ") != std::string_view::npos && line.find("-----") == std::string_view::npos) {
                end = i + line.size();
                i = lineEnd + 1;
                continue;
            }
        }
        // Base64, possibly with escaped line breaks ("\n") when the key sits in a JSON string.
        std::size_t k = i;
        while (k < lineEnd) {
            if (isBody(text[k])) {
                ++k;
            } else if (text[k] == '\\' && k + 1 < lineEnd && (text[k + 1] == 'n' || text[k + 1] == 'r')) {
                k += 2;
            } else {
                break;
            }
        }
        if (k == i) {
            if (sawBody || !blankUpTo(i, lineEnd)) break;
        } else {
            sawBody = true;
            end = k;
            if (!blankUpTo(k, lineEnd)) break;
        }
        i = lineEnd + 1;
    }
    return Extraction{from, end, false, {}, false};
}

std::optional<Extraction> puttyKey(TextSearch& search, std::size_t from) {
    const std::string_view text = search.text();
    const std::size_t limit = charBoundaryAtOrBefore(text, std::min(text.size(), from + MAX_BLOCK));
    const std::size_t mac = search.nextPuttyMac(from);
    if (mac == std::string_view::npos || mac + 13 > limit) return std::nullopt;
    // The MAC line ends the block; the cut falls on a character boundary whatever follows.
    std::size_t end = charBoundaryAtOrBefore(text, std::min({search.lineEnd(mac), limit, mac + MAX_MAC_LINE}));
    while (end > mac && isSpace(text[end - 1])) --end;
    return Extraction{from, end, false, {}, false};
}

// Argument `n` (from 1) of the call whose '(' ends at `to`, when it is a string literal: a variable
// there is code, not a secret. Quotes, brackets and nested calls are skipped as units.
std::optional<Extraction> callArgument(std::string_view text, std::size_t to, int n) {
    const std::size_t limit = std::min(text.size(), to + MAX_VALUE);
    int index = 1, depth = 0;
    std::size_t argStart = to;
    for (std::size_t i = to; i < limit; ++i) {
        const char c = text[i];
        if (isQuote(c)) {
            std::size_t j = i + 1;
            while (j < limit && text[j] != c && text[j] != '\n') j += (text[j] == '\\' && c != '`') ? 2 : 1;
            if (j >= limit || text[j] != c) return std::nullopt;
            i = j;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}' || (c == ',' && depth == 0)) {
            if (c != ',' && depth > 0) {
                --depth;
                continue;
            }
            if (index < n) {
                if (c != ',') return std::nullopt;
                ++index;
                argStart = i + 1;
                continue;
            }
            std::size_t a = argStart;
            while (a < i && isSpace(text[a])) ++a;
            auto value = parseValue(text, a, ASSIGNED_STOPS);
            if (!value || !value->quoted || value->end >= i) return std::nullopt;
            // After the literal only a method call may follow ("pw".toCharArray()), not an expression.
            std::size_t after = value->end + 1;
            while (after < i && isSpace(text[after])) ++after;
            if (after < i && text[after] != '.') return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// "user:password@tcp(host:3306)/db": the match ends just after "tcp(" or "unix(".
std::optional<Extraction> dsnPassword(std::string_view text, std::size_t to) {
    const std::size_t at = text.rfind('@', to);
    if (at == std::string_view::npos || to - at > 8) return std::nullopt;
    std::size_t start = at;
    while (start > 0 && at - start < 256 && !isSpace(text[start - 1]) && !isQuote(text[start - 1]) &&
           text[start - 1] != '(' && text[start - 1] != ',') {
        --start;
    }
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon + 1 >= at) return std::nullopt;
    return Extraction{colon + 1, at, false, {}, false};
}

// A bare word of ASCII characters, as written in a sentence; a word glued to a letter of an alphabetic script ("yanl" of
// "yanlış") is part of a longer word, not a value.
std::optional<Extraction> asciiWord(std::string_view text, std::size_t to) {
    std::size_t pos = to;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos < text.size() && isQuote(text[pos])) return parseValue(text, pos, PROSE_STOPS);
    std::size_t i = pos;
    while (i < text.size() && i - pos <= MAX_VALUE && static_cast<unsigned char>(text[i]) < 0x80 && !isSpace(text[i]) &&
           PROSE_STOPS.find(text[i]) == std::string_view::npos) {
        ++i;
    }
    if (i == pos || i - pos > MAX_VALUE) return std::nullopt;
    if (i < text.size()) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (next >= 0xC2 && next <= 0xD4) return std::nullopt;
    }
    return Extraction{pos, i, false, {}, false};
}

// The line after a decoding command ("... | base64 -d"), when it holds a single word: the output.
std::optional<Extraction> nextLine(std::string_view text, std::size_t to) {
    if (to >= text.size() || isSpace(text[to])) return std::nullopt;
    auto value = parseValue(text, to, "");
    if (!value || value->quoted) return std::nullopt;
    std::size_t i = value->end;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') return std::nullopt;
    return value;
}

// "name:$6$salt$hash:19725:0:99999:7:::": a shadow entry. The match ends at the crypt id's closing '$'.
std::optional<Extraction> cryptShadowLine(std::string_view text, std::size_t to) {
    if (to < 3) return std::nullopt;
    std::size_t start = to - 1;  // the '$' that closes the id
    while (start > 0 && text[start - 1] != '$' && to - start < 8) --start;
    if (start == 0 || text[start - 1] != '$') return std::nullopt;
    --start;
    if (start == 0 || text[start - 1] != ':') return std::nullopt;
    std::size_t name = start - 1;
    while (name > 0 && (isKeyChar(text[name - 1]))) --name;
    if (name == start - 1) return std::nullopt;
    std::size_t end = to;
    while (end < text.size() && end - start < 512 && text[end] != ':' && !isSpace(text[end])) ++end;
    if (end >= text.size() || text[end] != ':' || end == to) return std::nullopt;
    std::size_t days = end + 1;
    while (days < text.size() && std::isdigit(static_cast<unsigned char>(text[days]))) ++days;
    if (days >= text.size() || text[days] != ':') return std::nullopt;
    return Extraction{start, end, false, {}, false};
}

bool isCrypt64(char c) { return isAlnum(c) || c == '.' || c == '/'; }
bool isBase64Char(char c) { return isAlnum(c) || c == '+' || c == '/'; }

template <typename Pred>
std::size_t runOf(std::string_view text, std::size_t pos, Pred pred) {
    std::size_t i = pos;
    while (i < text.size() && i - pos < MAX_VALUE && pred(text[i])) ++i;
    return i - pos;
}

// The end of a crypt(3) or PHC password hash whose id ends at `to` ("$2y$", "$6$", "$argon2id$"),
// or npos when what follows does not have that scheme's shape. A hash cut short in a paste still
// counts; one longer than its scheme allows is something else.
std::size_t cryptHashEnd(std::string_view text, std::string_view id, std::size_t to) {
    std::size_t pos = to;
    auto expect = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    auto digest = [&](std::size_t least, std::size_t most, auto pred) -> std::size_t {
        const std::size_t n = runOf(text, pos, pred);
        if (n < least || n > most) return std::string_view::npos;
        if (pos + n < text.size() && (pred(text[pos + n]) || text[pos + n] == '$')) return std::string_view::npos;
        return pos + n;
    };
    auto saltThenDollar = [&](std::size_t least, std::size_t most) {
        const std::size_t n = runOf(text, pos, [](char c) { return c != '$' && !isSpace(c) && c != ':' && !isQuote(c); });
        if (n < least || n > most) return false;
        pos += n;
        return expect('$');
    };
    if (id == "1" || id == "apr1" || id == "md5") {
        if (!saltThenDollar(1, 8)) return std::string_view::npos;
        return digest(16, 22, isCrypt64);
    }
    if (id == "2a" || id == "2b" || id == "2x" || id == "2y") {
        if (runOf(text, pos, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) != 2) {
            return std::string_view::npos;
        }
        pos += 2;
        if (!expect('$')) return std::string_view::npos;
        return digest(40, 53, isCrypt64);
    }
    if (id == "5" || id == "6") {
        if (text.substr(pos, 7) == "rounds=") {
            pos += 7;
            const std::size_t n = runOf(text, pos, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
            if (n == 0 || n > 9) return std::string_view::npos;
            pos += n;
            if (!expect('$')) return std::string_view::npos;
        }
        if (!saltThenDollar(0, 16)) return std::string_view::npos;
        return digest(16, id == "5" ? 43 : 86, isCrypt64);
    }
    if (id == "7" || id == "8" || id == "9") {
        if (!saltThenDollar(id == "7" ? 12 : 14, id == "7" ? 64 : 14)) return std::string_view::npos;
        return digest(16, 43, isCrypt64);
    }
    if (id == "y" || id == "gy") {
        if (!saltThenDollar(1, 32) || !saltThenDollar(1, 64)) return std::string_view::npos;
        return digest(16, 43, isCrypt64);
    }
    // PHC strings: "$argon2id$v=19$m=65536,t=3,p=4$salt$hash", "$scrypt$ln=16,r=8,p=1$salt$hash".
    auto params = [](char c) { return isAlnum(c) || c == '=' || c == ','; };
    if (text.substr(pos, 2) == "v=") {
        pos += runOf(text, pos, params);
        if (!expect('$')) return std::string_view::npos;
    }
    const std::size_t p = runOf(text, pos, params);
    if (p == 0 || text.substr(pos, p).find('=') == std::string_view::npos) return std::string_view::npos;
    pos += p;
    if (!expect('$')) return std::string_view::npos;
    const std::size_t salt = runOf(text, pos, isBase64Char);
    if (salt < 8) return std::string_view::npos;
    pos += salt;
    if (!expect('$')) return std::string_view::npos;
    return digest(16, 128, isBase64Char);
}

std::optional<Extraction> cryptHash(std::string_view text, std::size_t to) {
    if (to < 3 || text[to - 1] != '$') return std::nullopt;
    std::size_t start = to - 1;
    while (start > 0 && text[start - 1] != '$' && to - start < 12) --start;
    if (start == 0 || text[start - 1] != '$') return std::nullopt;
    const std::string_view id = text.substr(start, to - 1 - start);
    --start;
    // Glued to a longer word or to another hash field, it is not a hash of its own.
    if (start > 0 && (isCrypt64(text[start - 1]) || text[start - 1] == '$')) return std::nullopt;
    const std::size_t end = cryptHashEnd(text, id, to);
    if (end == std::string_view::npos) return std::nullopt;
    return Extraction{start, end, false, {}, false};
}

// "/api/v1/<token>/telemetry": the token is the segment before the match's last '/'.
std::optional<Extraction> segmentBefore(std::string_view text, std::size_t to) {
    std::size_t slash = to;
    while (slash > 0 && to - slash < 32 && text[slash - 1] != '/') --slash;
    if (slash < 2 || text[slash - 1] != '/') return std::nullopt;
    const std::size_t end = slash - 1;
    std::size_t start = end;
    while (start > 0 && end - start < 128 && isTokenChar(text[start - 1]) && text[start - 1] != '/') --start;
    if (start == end || start == 0 || text[start - 1] != '/') return std::nullopt;
    return Extraction{start, end, false, {}, false};
}

// "pw@host", "'pw'@host", "pw": the password of "user/pw@db" or "user:pw@host" on a command line.
std::optional<Extraction> passwordBeforeAt(std::string_view text, std::size_t to) {
    auto value = parseValue(text, to, SHELL_STOPS);
    if (!value || value->start != to + (value->quoted ? 1 : 0)) return std::nullopt;
    if (value->quoted) return value;
    const std::string_view word = text.substr(value->start, value->end - value->start);
    const std::size_t at = word.rfind('@');
    if (at != std::string_view::npos) value->end = value->start + at;
    if (value->end == value->start) return std::nullopt;
    return value;
}

std::optional<Extraction> wordFrom(std::string_view text, std::size_t from) {
    if (from > 0 && !isSpace(text[from - 1]) && !isQuote(text[from - 1]) && text[from - 1] != '=' &&
        text[from - 1] != ':' && text[from - 1] != '(' && text[from - 1] != '>') {
        return std::nullopt;
    }
    std::size_t end = from;
    while (end < text.size() && end - from < 4 * MAX_VALUE && !isSpace(text[end]) && !isQuote(text[end])) ++end;
    return Extraction{from, end, false, {}, false};
}

}  // namespace

std::string_view lineAround(TextSearch& search, std::size_t pos) {
    const std::string_view text = search.text();
    const std::size_t start =
        std::max(search.lineStart(pos), charBoundaryAtOrAfter(text, pos > LINE_REACH ? pos - LINE_REACH : 0));
    const std::size_t end = std::min(search.lineEnd(pos), charBoundaryAtOrBefore(text, pos + LINE_REACH));
    return text.substr(start, end - start);
}

namespace {

std::optional<Extraction> extractBytes(const DetectorEntry& entry, TextSearch& search, std::size_t from, std::size_t to) {
    const std::string_view text = search.text();
    switch (entry.extract) {
        case Extract::whole: {
            if (from > 0 && isAlnum(text[from - 1])) return std::nullopt;
            if (to < text.size() && isAlnum(text[to])) return std::nullopt;
            return Extraction{from, to, false, {}, false};
        }
        case Extract::wholeExtended: {
            if (from > 0 && isAlnum(text[from - 1])) return std::nullopt;
            std::size_t end = to;
            while (end < text.size() && end - from < MAX_VALUE && (isAlnum(text[end]) || text[end] == '_' || text[end] == '-')) ++end;
            return Extraction{from, end, false, {}, false};
        }
        case Extract::botIdPrefixed: {
            std::size_t start = from;
            while (start > 0 && from - start < 11 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
            if (from - start < 8 || from - start > 10) return std::nullopt;
            // Bot API URLs glue the token to "/bot": https://api.telegram.org/bot<token>/method
            const bool botUrl = start >= 4 && text.substr(start - 4, 4) == "/bot";
            if (start > 0 && isAlnum(text[start - 1]) && !botUrl) return std::nullopt;
            if (to < text.size() && isAlnum(text[to])) return std::nullopt;
            return Extraction{start, to, false, {}, false};
        }
        case Extract::tail: {
            if (to < text.size() && isAlnum(text[to])) return std::nullopt;
            std::size_t start = to;
            std::size_t padding = 0;
            while (start > from && text[start - 1] == '=' && padding < 2) {
                --start;
                ++padding;
            }
            while (start > from && isTokenChar(text[start - 1])) --start;
            if (start == to) return std::nullopt;
            return Extraction{start, to, false, {}, false};
        }
        case Extract::assignedValue:
            return assignedValue(search, to);
        case Extract::shellWord:
            return parseValue(text, to, SHELL_STOPS);
        case Extract::attachedValue:
            if (to >= text.size() || isSpace(text[to])) return std::nullopt;
            return parseValue(text, to, SHELL_STOPS);
        case Extract::userPassword:
            return userPassword(text, to);
        case Extract::urlPassword:
            return urlPassword(text, to);
        case Extract::xmlElement:
            return xmlElement(text, to);
        case Extract::echoedValue:
            return echoedValue(search, from);
        case Extract::callArgument:
            return callArgument(text, to, entry.argument);
        case Extract::dsnPassword:
            return dsnPassword(text, to);
        case Extract::asciiWord:
            return asciiWord(text, to);
        case Extract::nextLine:
            return nextLine(text, to);
        case Extract::cryptShadowLine:
            return cryptShadowLine(text, to);
        case Extract::cryptHash:
            return cryptHash(text, to);
        case Extract::segmentBefore:
            return segmentBefore(text, to);
        case Extract::passwordBeforeAt:
            return passwordBeforeAt(text, to);
        case Extract::word:
            return wordFrom(text, from);
        case Extract::alnumRun: {
            if (to < text.size() && isAlnum(text[to])) return std::nullopt;
            std::size_t start = to;
            while (start > 0 && to - start <= MAX_VALUE && isAlnum(text[start - 1])) --start;
            if (start == to) return std::nullopt;
            return Extraction{start, to, false, {}, false};
        }
        case Extract::pemBlock:
            return pemBlock(search, from, to);
        case Extract::puttyKey:
            return puttyKey(search, from);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Extraction> extractSecret(const DetectorEntry& entry, TextSearch& search, std::size_t from, std::size_t to) {
    auto where = extractBytes(entry, search, from, to);
    if (!where) return where;
    // Every pattern and walk stops at ASCII, so this only matters for cuts made by a length limit;
    // a span that split a character could not be reported in UTF-16 offsets.
    const std::string_view text = search.text();
    where->start = charBoundaryAtOrAfter(text, where->start);
    where->end = std::max(where->start, charBoundaryAtOrBefore(text, where->end));
    return where;
}

}  // namespace fl::detect
