#pragma once

#include "secure_share/secret_lifecycle_manager.h"

#include <unicode/regex.h>

#include <filesystem>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

// Rewrites a terminal command line that writes a secret out (an environment-variable export, or
// a bearer token / API key argument) into an equivalent line that reads the secret from a
// private temporary file and removes that file, so the secret never reaches the shell history.
// Only a line that bash, dash and zsh all run the same way is rewritten: one simple command whose
// secret is a whole word (or assignment value) or sits inside double quotes; everything else on
// the line is kept byte for byte. Stateless; callable from any thread.
class TerminalSecretSanitizer {
public:
    // Group 1: the variable name; group 2: the value without surrounding quotes. Multi-line.
    static constexpr std::string_view EXPORT_PATTERN =
        R"re(export\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*['"]?([^'"\n\r]+?)['"]?\s*$)re";
    // Group 2: the token, at least 10 characters. Case-sensitive.
    static constexpr std::string_view TOKEN_PATTERN =
        R"re((Bearer|Token|X-API-Key:)\s*['"]?([A-Za-z0-9_\-\.]{10,})['"]?)re";
    // What the rewritten command reads the token through, in place of the token itself.
    static constexpr std::string_view TOKEN_SUBSTITUTION = R"($(cat "$SECRET"))";
    // GNU rm has no overwrite option; the file is private and short-lived.
    static constexpr std::string_view REMOVE_COMMAND = "/bin/rm -f";

    // Secret files are created in `temporaryDirectory` (the agent's private folder) and registered
    // with `tracker`. An empty path: no folder could be made private, nothing is rewritten.
    TerminalSecretSanitizer(std::filesystem::path temporaryDirectory, SecretFileTracking& tracker);
    ~TerminalSecretSanitizer();
    TerminalSecretSanitizer(const TerminalSecretSanitizer&) = delete;
    TerminalSecretSanitizer& operator=(const TerminalSecretSanitizer&) = delete;

    // The rewritten command, or nothing when neither shape is recognised, the line cannot be
    // rewritten safely, or no file could be written. An export wins over a token on the same text.
    std::optional<std::string> sanitize(std::string_view command) const;
    // Whether `sanitize` would rewrite `command` (no file is written): the remedy is offered only then.
    bool canRewrite(std::string_view command) const;

    enum class Shape { exportValue, token };
    // Where the secret is and what replaces it. Byte offsets in `line`.
    struct Plan {
        Shape shape = Shape::exportValue;
        std::string line;  // the command, trimmed
        std::string name;  // the variable name (exports)
        std::string secret;
        std::size_t begin = 0;  // the text replaced: the secret, with its quotes when it is a whole word
        std::size_t end = 0;
        bool insideDoubleQuotes = false;
    };
    std::optional<Plan> plan(std::string_view command) const;

private:
    std::optional<Plan> planExport(const icu::UnicodeString& text, const std::string& line) const;
    std::optional<Plan> planToken(const icu::UnicodeString& text, const std::string& line) const;
    // Creates a new private file from `name` (six trailing X replaced) holding `content`.
    std::optional<std::string> writeSecretFile(const std::string& name, const std::string& content) const;

    std::filesystem::path temporaryDirectory_;
    SecretFileTracking& tracker_;
    std::unique_ptr<icu::RegexPattern> exportPattern_;
    std::unique_ptr<icu::RegexPattern> tokenPattern_;
};

// `text` as one shell word in single quotes; an embedded single quote becomes '\''.
std::string shellSingleQuoted(std::string_view text);
// `text` unchanged when it holds only characters no shell treats specially, else single-quoted.
std::string shellWord(std::string_view text);

}  // namespace fl
