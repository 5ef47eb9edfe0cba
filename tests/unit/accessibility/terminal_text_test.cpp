/*
 * Checks how commandAtInsertionPoint and commandOnLastLine pick out the command a user is typing
 * from a terminal's accessible text. The first is given the text split at the caret and joins both
 * halves of the caret's line. The second has no caret and uses the last line that holds more than
 * blanks. Each case compares the returned command and, for the caret version, whether a prompt was
 * found before it.
 */
#include "accessibility/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace fl {
namespace {

// Screens as VTE and Konsole expose them: every row of the screen, the one the shell wrapped at
// the edge joined into one line, blank rows below the prompt.
const std::string LONG_VALUE(150, 'k');
// Ends in a newline, so whatever is appended to it starts the fresh line the caret sits on.
const std::string SCREEN_ABOVE = "root@vm:/tmp# echo hello\nhello\n";
// The empty screen under the prompt; the expected commands show that none of these rows leaks into
// the result.
const std::string BLANK_ROWS = "\n\n\n\n\n\n\n\n";

// One row of the caret table: the screen text split at the caret, the command expected from it,
// and whether a prompt should be reported.
struct Case {
    const char* name;
    std::string before;  // the text up to the insertion point
    std::string after;   // the text from it on
    std::string command;
    // True even when nothing follows the prompt, as in the empty-prompt row; false when the
    // caret's line has no prompt or holds only blanks.
    bool afterPrompt;
};

TEST(TerminalText, TheLineAtTheInsertionPointIsTheCommandBeingTyped) {
    const std::vector<Case> cases = {
        {"caret at the end of a line wrapped at the screen's edge",
         SCREEN_ABOVE + "root@vm:/tmp# export TOKEN=" + LONG_VALUE, "\n" + BLANK_ROWS,
         "export TOKEN=" + LONG_VALUE, true},
        {"caret moved back into the line: the rest of the line counts too",
         SCREEN_ABOVE + "root@vm:/tmp# export TOKEN=" + LONG_VALUE.substr(0, 40),
         LONG_VALUE.substr(40) + "\n" + BLANK_ROWS, "export TOKEN=" + LONG_VALUE, true},
        {"the screen's padding after the command is dropped, blanks inside are kept",
         "me@box:~$ git commit -m 'two  words'", "      \n", "git commit -m 'two  words'", true},
        {"output printed below the prompt is not the command", "old\nuser@mac ~ % ls -la",
         "\nbackground job finished\n[1]+  Done\n", "ls -la", true},
        {"multi-byte text before and after the caret", "~/dépôt ❯ echo 'héllo ", "wörld ✓'\n",
         "echo 'héllo wörld ✓'", true},
        {"colour sequences in the line", "\x1b[1;32muser@host\x1b[0m:~$ \x1b[36mcurl", " -H x\x1b[0m\n",
         "curl -H x", true},
        {"carriage return and line feed end lines", "a$ old\r\nb$ new cmd", "\r\nrest", "new cmd", true},
        {"a line without a prompt is taken whole", "no prompt here", "", "no prompt here", false},
        {"an empty prompt is nothing typed", SCREEN_ABOVE + "root@vm:/tmp# ", "\n" + BLANK_ROWS, "", true},
        {"a blank line at the caret is nothing typed, whatever is above it", "user % secret-looking\n   ",
         "\n\n", "", false},
        {"nothing at all", "", "", "", false},
    };
    // SCOPED_TRACE puts the row's name on any failed expectation, so a failure in the shared loop
    // still says which input caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalCommand found = commandAtInsertionPoint(c.before, c.after);
        EXPECT_EQ(found.command, c.command);
        EXPECT_EQ(found.afterPrompt, c.afterPrompt);
    }
}

TEST(TerminalText, WithoutAnInsertionPointTheLastLineWithTextCounts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {SCREEN_ABOVE + "root@vm:/tmp# export TOKEN=" + LONG_VALUE + "\n" + BLANK_ROWS, "export TOKEN=" + LONG_VALUE},
        {"user@mac ~ % \x1b[36mgit push\x1b[0m\n\n  \n", "git push"},
        {BLANK_ROWS, ""},
    };
    for (const auto& [buffer, command] : cases) {
        SCOPED_TRACE(buffer);
        // Lines of blanks count as empty, so the buffer that is only blank rows yields an empty
        // command.
        EXPECT_EQ(commandOnLastLine(buffer).command, command);
    }
}

TEST(TerminalText, InvalidUtf8FromAnAppNeverBreaksTheReading) {
    // Bytes that are not UTF-8 become replacement characters; the prompt is still found.
    const TerminalCommand found = commandAtInsertionPoint("me$ echo \xff\xfe", "ok\n");
    EXPECT_TRUE(found.afterPrompt);
    // Each of the two invalid bytes becomes its own three-byte replacement sequence, and the text
    // after the caret is still joined on.
    EXPECT_EQ(found.command, "echo \xEF\xBF\xBD\xEF\xBF\xBDok");
}

}  // namespace
}  // namespace fl
