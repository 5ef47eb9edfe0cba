#include "engine/detect/value_rules.h"

#include "engine/detect/false_positive_filters.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cctype>
#include <string>
#include <vector>

namespace fl::detect {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits "smtp_Password.value" or "smtpPasswordValue" into lower-case words.
std::vector<std::string> keyWords(std::string_view key) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            if (!current.empty()) words.push_back(current);
            current.clear();
            continue;
        }
        const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
        const bool prevLower = i > 0 && std::islower(static_cast<unsigned char>(key[i - 1]));
        if (upper && prevLower && !current.empty()) {
            words.push_back(current);
            current.clear();
        }
        current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!current.empty()) words.push_back(current);
    return words;
}

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Last words that make a key describe a secret rather than hold one.
constexpr std::string_view NOT_A_VALUE[] = {
    "hash", "hashed", "digest", "length", "len", "min", "max", "policy", "policies", "reset", "url",
    "uri", "path", "file", "filename", "regex", "pattern", "hint", "label", "placeholder", "prompt", "field", "input",
    "type", "enabled", "required", "strength", "expiry", "expires", "expiration", "age", "changed", "count",
    "attempts", "timeout", "validator", "validation", "mode", "algorithm", "algo", "format", "env", "var", "name",
    "names", "id", "ids", "uuid", "guid", "salt", "rules", "complexity", "endpoint", "size", "limit", "ttl",
    "version", "header", "prefix", "host", "region", "bucket", "ref", "arn", "tokens", "usage", "location",
    "provider", "manager", "kind", "store", "helper", "command", "cmd", "source", "dir", "error", "message", "msg",
    "text", "title", "description", "visible", "visibility", "icon", "button", "class", "style", "widget", "view",
    "encoding", "charset", "flag", "flags", "option", "options", "set", "list", "lifetime", "index", "key_id",
};
// Words anywhere in a key that rule it out.
constexpr std::string_view NOT_A_SECRET_KEY[] = {
    "csrf", "xsrf", "page", "cursor", "continuation", "next", "public", "publishable", "pub",
    "tokenizer", "tokenize", "forgot", "show", "hide", "toggle", "is", "has", "use", "enable", "disable", "allow",
    "validate", "check", "bypass", "compass", "passenger", "passive", "passthrough", "pass_through", "passport",
};

// What a sentence says about a password rather than the password itself: "the password is weak",
// "... is required", "... was rotated", "... is somewhere in the runbook".
constexpr std::string_view PASSWORD_STATES[] = {
    "weak", "strong", "fine", "ok", "okay", "wrong", "right", "correct", "incorrect", "valid", "invalid",
    "expired", "expiring", "required", "optional", "mandatory", "visible", "hidden", "same", "different",
    "blank", "empty", "missing", "unknown", "unset", "saved", "stored", "hashed", "encrypted", "rotated",
    "shared", "changed", "unchanged", "reset", "compromised", "leaked", "locked", "disabled", "pending",
    "managed", "longer", "shorter", "whatever", "somewhere", "printed", "written", "attached", "below",
    "above", "here", "there", "still", "also", "now", "being", "too", "very", "really", "probably",
    "specified", "provided", "given", "supplied", "entered", "configured", "needed", "accepted", "rejected",
    "ignored", "used", "sent", "generated", "created", "updated", "removed", "deleted", "known", "protected",
    "requested", "prompted", "verified", "displayed", "shown", "typed", "cached", "remembered", "forgotten",
    "lost", "never", "always", "only", "just", "not",
};

bool hasPasswordWord(const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w == "pass" || w == "pwd" || w == "pw" || w == "psk" || w.find("password") != std::string::npos ||
               w.find("passwd") != std::string::npos || w.find("passphrase") != std::string::npos;
    });
}

bool ruledOut(const std::vector<std::string>& words) {
    if (words.empty()) return true;
    if (contains(NOT_A_VALUE, words.back())) return true;
    return std::any_of(words.begin(), words.end(), [](const std::string& w) { return contains(NOT_A_SECRET_KEY, w); });
}

int characterClasses(std::string_view v) {
    bool lowerCase = false, upperCase = false, digit = false, symbol = false;
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (std::islower(u)) lowerCase = true;
        else if (std::isupper(u)) upperCase = true;
        else if (std::isdigit(u)) digit = true;
        else symbol = true;
    }
    return int(lowerCase) + int(upperCase) + int(digit) + int(symbol);
}

bool mentionsSecretWord(std::string_view value) {
    const std::string v = lower(value);
    for (std::string_view w : {"pass", "pwd", "secret", "token", "key", "cred"}) {
        if (v.find(w) != std::string::npos) return true;
    }
    return false;
}

bool isIdentifier(std::string_view v) {
    return !v.empty() && (std::isalpha(static_cast<unsigned char>(v.front())) || v.front() == '_') &&
           std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Interface texts and messages, not passwords: "Enter your password", "Password is required".
bool isSentence(std::string_view v) {
    if (v.find(' ') == std::string_view::npos) return false;
    const std::string l = " " + lower(v) + " ";
    for (std::string_view w : {" password", " enter ", " your ", " required", " invalid", " must ", " please",
                               " incorrect", " characters", " confirm", " forgot", " reset", " is ", " the ",
                               " not ", " match", " wrong", " field", " new ", " current "}) {
        if (l.find(w) != std::string::npos) return true;
    }
    return false;
}

bool looksLikePathOrUrl(std::string_view v) {
    return v.front() == '/' || v.substr(0, 2) == "./" || v.substr(0, 3) == "../" || v.substr(0, 2) == "~/" ||
           v.find("://") != std::string_view::npos || (v.size() > 2 && v[1] == ':' && v[2] == '\\');
}

// A password hash: crypt(3) and PHC strings ("$2b$12$...", "$6$salt$...", "$argon2id$v=19$...") and
// LDAP schemes ("{SSHA}..."). The hash detectors report it with the span its scheme gives it, so an
// assignment or flag never reports it a second time as a plain password or secret.
bool isPasswordVerifier(std::string_view v) {
    if (v.size() >= 2 && v.front() == '$') {
        const std::size_t close = v.find('$', 1);
        if (close != std::string_view::npos && close > 1 && close <= 9) {
            const std::string_view id = v.substr(1, close - 1);
            for (std::string_view known : {"1", "2", "2a", "2b", "2x", "2y", "5", "6", "7", "y", "gy", "apr1", "md5",
                                           "sha1", "argon2i", "argon2d", "argon2id", "scrypt", "pbkdf2",
                                           "pbkdf2-sha256", "pbkdf2-sha512", "bcrypt"}) {
                if (id == known) return true;
            }
        }
    }
    for (std::string_view scheme : {"{SSHA}", "{SHA}", "{SSHA256}", "{SSHA512}", "{CRYPT}", "{MD5}", "{SMD5}",
                                    "{PBKDF2}", "{ARGON2}", "{BCRYPT}"}) {
        if (v.substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

// "3AA5C34371567BD2", "0x9B7D3E56F0A1B2C3!": an OpenPGP key id or fingerprint, public by design.
bool isOpenPgpKeyId(std::string_view v) {
    if (v.substr(0, 2) == "0x" || v.substr(0, 2) == "0X") v.remove_prefix(2);
    if (!v.empty() && v.back() == '!') v.remove_suffix(1);
    return (v.size() == 8 || v.size() == 16 || v.size() == 40) &&
           std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool namesSigningKey(std::string_view key) {
    const auto words = keyWords(key);
    if (words.empty()) return false;
    const std::string& last = words.back();
    return last == "signingkey" || (last == "key" && words.size() >= 2 && words[words.size() - 2] == "signing");
}

// "#add-password", ".api-token-field": a CSS selector naming a form field, not its value.
bool isCssSelector(std::string_view v) {
    if (v.size() < 3 || (v.front() != '#' && v.front() != '.')) return false;
    const std::string_view name = v.substr(1);
    if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) {
            return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        })) {
        return false;
    }
    return name.find_first_of("-_") != std::string_view::npos || mentionsSecretWord(name);
}

// "arn:aws:secretsmanager:...": an AWS resource name names a secret, never holds one.
bool isResourceName(std::string_view v) { return v.substr(0, 4) == "arn:" || v.substr(0, 8) == "arn-aws:"; }

// A policy or role referred to by name ("AllowSecretsReadPolicy", "db-token-reader-role").
bool namesPolicyOrRole(std::string_view v) {
    if (!isWordLike(v)) return false;
    const std::string l = lower(v);
    for (std::string_view tail : {"policy", "role", "policies", "roles"}) {
        if (l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
}

// Generated secrets drawn from punctuation alone ("?-&~+/^=..."): long and varied, not a run.
bool isPunctuationSecret(std::string_view v) {
    if (v.size() < 16 || !std::all_of(v.begin(), v.end(), [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; })) {
        return false;
    }
    if (shannonEntropy(v) < 3.0 || isSequentialOrRepeated(v)) return false;
    // A keyboard row typed twice ("!@#$%^&*()!@#$%^&*()") is a pattern, not a generated value.
    for (std::size_t unit = 1; unit <= std::min<std::size_t>(32, v.size() / 2); ++unit) {
        bool repeats = true;
        for (std::size_t i = unit; i < v.size() && repeats; ++i) repeats = v[i] == v[i % unit];
        if (repeats) return false;
    }
    return true;
}

}  // namespace

bool isPasswordKey(std::string_view key) {
    const std::string k = lower(key);
    // sudo's no-password flag. (PWD, the working directory, is ruled out by its value: a path.)
    if (k.find("nopasswd") != std::string::npos) return false;
    const auto words = keyWords(key);
    return hasPasswordWord(words) && !ruledOut(words);
}

bool isSecretKey(std::string_view key) {
    const auto words = keyWords(key);
    if (ruledOut(words)) return false;
    const std::string k = lower(key);
    for (std::string_view w : {"secret", "token", "apikey", "api_key", "api-key", "api.key", "accesskey", "access_key",
                               "access-key", "authkey", "auth_key", "auth-key", "privatekey", "private_key",
                               "private-key", "credential", "signing_key", "signingkey", "signing-key",
                               "encryption_key", "encryptionkey", "master_key", "masterkey", "app_key", "appkey",
                               "app-key"}) {
        if (k.find(w) != std::string::npos) return true;
    }
    // camelCase spellings: apiKey, accessKey, authToken.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string pair = words[i] + "_" + words[i + 1];
        if (pair == "api_key" || pair == "access_key" || pair == "auth_key" || pair == "private_key" ||
            pair == "signing_key" || pair == "encryption_key" || pair == "master_key" || pair == "app_key") {
            return true;
        }
    }
    return false;
}

Plausibility passwordPlausibility(std::string_view value, const Extraction& where) {
    const std::size_t minLength = where.quoted || where.besideUser ? 4 : (where.key.empty() ? 4 : 6);
    if (value.size() < 4 || value.size() > 128) return Plausibility::implausible;
    if (isTemplated(value) || isDocumentationPlaceholder(value) || isPlaceholderWord(value)) return Plausibility::implausible;
    if (isPasswordVerifier(value)) return Plausibility::implausible;
    if (where.computed || isResourceName(value) || isCssSelector(value) || namesPolicyOrRole(value)) {
        return Plausibility::implausible;
    }
    // Syntax notation for an optional part: "redis://[[USERNAME:]PASSWORD@]HOST".
    std::string_view bare = value;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    if (bare.size() != value.size() && isPlaceholderWord(bare)) return Plausibility::implausible;
    if (!where.quoted && looksLikeCodeExpression(value)) return Plausibility::implausible;
    // In code, an identifier naming a secret is a variable (db_password, secretKey), not its value.
    if (!where.configLike && isIdentifier(value) && mentionsSecretWord(value)) return Plausibility::implausible;
    if (!where.key.empty() && lower(value) == lower(where.key)) return Plausibility::implausible;
    // In code, a bare number assigned to a "pass" name is an enum value or a count.
    if (!where.quoted && !where.configLike &&
        std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        return Plausibility::implausible;
    }
    if (isSentence(value) || isSequentialOrRepeated(value)) return Plausibility::implausible;
    if (looksLikePathOrUrl(value)) return Plausibility::implausible;
    if (value.find(' ') != std::string_view::npos && value.size() > 64) return Plausibility::implausible;
    if (value.size() < minLength) return Plausibility::doubtful;
    // A bare word is a password only where configs put literal values, and only if it is long enough.
    // Under a user's name in a config ("user = app" / "password = monkey") a word is that user's password,
    // unless it says something about the password ("required", "stored", "generated").
    if (!where.quoted && isWordLike(value) && where.besideUser && contains(PASSWORD_STATES, lower(value))) {
        return Plausibility::doubtful;
    }
    if (!where.quoted && isWordLike(value) && !(where.configLike && (value.size() >= 8 || where.besideUser))) {
        return Plausibility::doubtful;
    }
    return Plausibility::plausible;
}

Plausibility prosePasswordPlausibility(std::string_view value) {
    if (value.size() < 4 || value.size() > 64) return Plausibility::implausible;
    if (isTemplated(value) || isDocumentationPlaceholder(value) || isPlaceholderWord(value)) return Plausibility::implausible;
    if (isSequentialOrRepeated(value) || contains(PASSWORD_STATES, lower(value))) return Plausibility::implausible;
    if (isResourceName(value) || isCssSelector(value)) return Plausibility::implausible;
    if (looksLikePathOrUrl(value) || looksLikeCodeExpression(value)) return Plausibility::implausible;
    // "aws:iam::123456789012:role/x": an ARN or a scoped name, not a password.
    if (value.find("::") != std::string_view::npos) return Plausibility::implausible;
    // "Password: twilioSecret" is code passing a variable, not a sentence naming a password.
    if (isIdentifier(value) && mentionsSecretWord(value)) return Plausibility::implausible;
    // Numbers alone in a sentence are counts, dates, ids and door codes more often than passwords.
    if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ',' || c == '-' || c == '/' || c == ':'; })) {
        return Plausibility::implausible;
    }
    if (value.size() < 6 || isWordLike(value) || characterClasses(value) < 2) return Plausibility::doubtful;
    return Plausibility::plausible;
}

SecretValueVerdict secretValueVerdict(std::string_view value, const Extraction& where, std::string_view line) {
    constexpr SecretValueVerdict implausible{Plausibility::implausible};
    if (value.size() < 8 || value.size() > 1024) return implausible;
    if (isTemplated(value) || isDocumentationPlaceholder(value) || isPlaceholderWord(value)) return implausible;
    if (isPasswordVerifier(value)) return implausible;
    if (where.computed || isCssSelector(value) || namesPolicyOrRole(value)) return implausible;
    if (isPunctuationSecret(value)) return {Plausibility::plausible};
    // git's user.signingkey names a public key; it holds no secret.
    if (namesSigningKey(where.key) && isOpenPgpKeyId(value)) return implausible;
    if (std::any_of(value.begin(), value.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
        return implausible;
    }
    if (!where.quoted && looksLikeCodeExpression(value)) return implausible;
    if (looksLikePathOrUrl(value) || isSequentialOrRepeated(value)) return implausible;
    // An AWS resource name ("arn:aws:secretsmanager:...:secret:db") names a secret, never holds one.
    if (value.substr(0, 4) == "arn:") return implausible;
    if (isIdentifier(value) && mentionsSecretWord(value)) return implausible;
    if (isHexDigestShaped(value) && hasHashContext(line)) return implausible;
    if (value.size() < 16 || isWordLike(value) || characterClasses(value) < 2) return {Plausibility::doubtful};
    if (isUuid(value)) return {Plausibility::plausible, -0.15};  // often an id even under a key's name
    return {Plausibility::plausible};
}

bool mayDecideDoubtful(std::string_view text, const Extraction& where, const DetectorEntry& entry) {
    auto isBlankChar = [](char c) { return c == ' ' || c == '\t'; };
    if (entry.check == Check::prosePassword) {
        std::size_t i = where.start;
        while (i > 0 && isBlankChar(text[i - 1])) --i;
        if (i >= 3 && lower(text.substr(i - 3, 3)) == " to") return false;
        // "NULL_PASSWORD: Some schemas..." names a constant in a comment, not a password in a sentence.
        std::size_t lineStart = where.start;
        while (lineStart > 0 && where.start - lineStart < LINE_REACH && text[lineStart - 1] != '\n') --lineStart;
        const std::string before = lower(text.substr(lineStart, where.start - lineStart));
        std::size_t trigger = std::string::npos;
        for (std::string_view word : {"pass", "pw"}) {
            const std::size_t at = before.rfind(word);
            if (at != std::string::npos && (trigger == std::string::npos || at > trigger)) trigger = at;
        }
        if (trigger != std::string::npos && trigger > 0 &&
            (std::isalnum(static_cast<unsigned char>(before[trigger - 1])) || before[trigger - 1] == '_')) {
            return false;
        }
        // "Password : pchar = 'geen';" is a declaration.
        std::size_t j = where.end;
        while (j < text.size() && isBlankChar(text[j])) ++j;
        return j >= text.size() || (text[j] != '=' && text[j] != '(');
    }
    if (entry.extract != Extract::assignedValue || where.quoted) return true;
    // An environment-style assignment glued together ("SESSION_SECRET=kqzv...") is a value wherever
    // it stands, chat included; code puts blanks around its operators.
    const std::size_t keyEnd =
        where.key.empty() ? 0 : static_cast<std::size_t>(where.key.data() - text.data()) + where.key.size();
    const bool envStyle = !where.key.empty() && keyEnd + 1 == where.start && text[keyEnd] == '=' &&
                          std::all_of(where.key.begin(), where.key.end(), [](char c) {
                              return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
                          });
    if (envStyle) return true;
    if (!where.configLike) return false;
    std::size_t i = where.end;
    while (i < text.size() && isBlankChar(text[i])) ++i;
    return i >= text.size() || text[i] == '\n' || text[i] == '\r' || text[i] == '#' || text[i] == ';' || text[i] == ',';
}

bool isPlausiblePassword(std::string_view value, const Extraction& where) {
    return passwordPlausibility(value, where) == Plausibility::plausible;
}

bool isPlausibleProsePassword(std::string_view value) {
    return prosePasswordPlausibility(value) == Plausibility::plausible;
}

std::optional<double> secretValueAdjustment(std::string_view value, const Extraction& where, std::string_view line) {
    const auto verdict = secretValueVerdict(value, where, line);
    if (verdict.plausibility != Plausibility::plausible) return std::nullopt;
    return verdict.adjustment;
}

std::string_view trimProsePunctuation(std::string_view value) {
    // '!' stays: passwords end in it far more often than sentences quoting a password do.
    while (!value.empty() && std::string_view(".,;:?)]}").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    return value;
}

}  // namespace fl::detect
