/*
 * Scans one typed shell line byte by byte, splitting it into words built from pieces: unquoted
 * runs, single-quoted strings and double-quoted strings, each with byte offsets into the line. It
 * returns nullopt for anything beyond a single simple command. Blanks and redirection operators
 * close the open word, and pieces with no blank between them join it; for example, a'b'"c" is one
 * word of three pieces. The lambdas share the open word: piece opens a word when none is open and
 * appends a piece, and endWord moves the open word into the list.
 */
#include "decision/shell_command_line.h"

namespace fl {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::vector<ShellWord>> simpleCommandWords(std::string_view line) {
    std::vector<ShellWord> words;
    std::optional<ShellWord> word;
    const auto endWord = [&] {
        if (word) words.push_back(std::move(*word));
        word.reset();
    };
    const auto piece = [&](ShellPiece::Quoting quoting, std::size_t begin) -> ShellPiece& {
        // A new word starts where its first piece starts. Its end grows as each piece closes.
        if (!word) word = ShellWord{begin, begin, {}};
        word->pieces.push_back(ShellPiece{quoting, begin, begin, begin, begin, false});
        return word->pieces.back();
    };

    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = line[i];
        // A line break anywhere means more than one line was typed.
        if (c == '\n' || c == '\r') return std::nullopt;
        if (isBlank(c)) {
            endWord();
            ++i;
            continue;
        }
        // Outside quotes, these bytes start a separator, a pipe, background execution, a subshell
        // or backquote substitution.
        if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`') return std::nullopt;
        if (c == '<' || c == '>') {
            // A redirection: fine, but a here-document or process substitution is not.
            if (c == '<' && i + 1 < n && line[i + 1] == '<') return std::nullopt;
            endWord();
            ++i;
            // The second byte of >>, >&, <> or <& is consumed here. The target that follows is
            // read as an ordinary word, so "cat >out" yields the words cat and out.
            if (i < n && (line[i] == '>' || line[i] == '&')) ++i;
            continue;
        }
        // A '#' starts a comment only at the start of a word; inside a word, as in a#b, it is
        // literal.
        if (c == '#' && !word) return std::nullopt;  // a comment would swallow what we append
        if (c == '\'') {
            // Single quotes have no escapes, so the next quote always closes the string.
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            ShellPiece& p = piece(ShellPiece::Quoting::single, i);
            p.contentBegin = i + 1;
            p.contentEnd = close;
            p.end = close + 1;
            i = close + 1;
            word->end = i;
            continue;
        }
        if (c == '"') {
            ShellPiece& p = piece(ShellPiece::Quoting::dbl, i);
            p.contentBegin = i + 1;
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j >= n) return std::nullopt;
                const char d = line[j];
                if (d == '"') break;
                if (d == '`' || d == '\n' || d == '\r') return std::nullopt;
                // A plain $VAR inside double quotes is accepted; $( would run a command.
                if (d == '$' && j + 1 < n && line[j + 1] == '(') return std::nullopt;
                // The escaped byte is stepped over, so \" does not close the string. A backslash
                // with nothing after it is an unclosed string.
                if (d == '\\') {
                    p.hasEscape = true;
                    ++j;
                    if (j >= n) return std::nullopt;
                }
            }
            p.contentEnd = j;
            p.end = j + 1;
            i = j + 1;
            word->end = i;
            continue;
        }
        // Outside quotes.
        if (c == '$' && i + 1 < n && (line[i + 1] == '(' || line[i + 1] == '\'')) return std::nullopt;
        // Unquoted bytes extend the last piece only while it is an unquoted piece of the open
        // word; after a quoted piece, a new run starts.
        ShellPiece* run = word && word->pieces.back().quoting == ShellPiece::Quoting::none ? &word->pieces.back()
                                                                                          : nullptr;
        if (!run) run = &piece(ShellPiece::Quoting::none, i);
        if (c == '\\') {
            // A continuation line is a second line.
            if (i + 1 >= n || line[i + 1] == '\n' || line[i + 1] == '\r') return std::nullopt;
            run->hasEscape = true;
            i += 2;
        } else {
            ++i;
        }
        run->end = run->contentEnd = i;
        word->end = i;
    }
    endWord();
    // An empty or all-blank line gives nullopt, so a returned list always holds at least one word.
    if (words.empty()) return std::nullopt;
    return words;
}

}  // namespace fl
