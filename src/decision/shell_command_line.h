#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace fl {

// One piece of a shell word: a run outside quotes, or one single- or double-quoted string.
struct ShellPiece {
    enum class Quoting { none, single, dbl };
    Quoting quoting = Quoting::none;
    // Byte offsets in the line: the piece with its quotes, and its text without them.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t contentBegin = 0;
    std::size_t contentEnd = 0;
    // A backslash escape inside: the typed text is not the value the program receives.
    bool hasEscape = false;
};

struct ShellWord {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<ShellPiece> pieces;
};

// The words of `line` when it is one simple command that bash, dash and zsh all read the same way:
// a single line, quotes closed, no command separator, pipe, background `&`, subshell, command
// substitution, here-document or comment. Redirections are allowed and end a word. Nothing
// otherwise.
std::optional<std::vector<ShellWord>> simpleCommandWords(std::string_view line);

}  // namespace fl
