#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// What a terminal's screen says the user is typing: the command after the shell's prompt.
// Pure functions over the text a terminal exposes, so that every terminal's shape of buffer can
// be tested from a fixture.
struct TerminalCommand {
    std::string command;       // possibly empty
    bool afterPrompt = false;  // a prompt was found and cut off
};

// The command on the last line of `buffer` that is not blank, kept as it stands but for its
// prompt and colour sequences. For terminals that give no insertion point.
TerminalCommand commandOnLastLine(std::string_view buffer);

// The command on the line that holds the insertion point, given the text before and after it.
// Terminals expose a line the shell wrapped at the screen's edge as one line, so the line is
// everything from the last line break before the insertion point to the first one after it;
// trailing blanks are the screen's padding and are dropped. A blank line yields an empty command:
// older output above it is not what is being typed.
TerminalCommand commandAtInsertionPoint(std::string_view before, std::string_view after);

}  // namespace fl
