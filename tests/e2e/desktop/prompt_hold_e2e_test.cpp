// While the prompt for a held message is on screen, nothing the user does in the app sends that
// message: a second Return, Tab to Send and Return or Space, or a click on Send each go to the
// prompt. A field edited under the prompt closes it, and then nothing is written or recorded.
// The real program, signed in, protecting the GTK and Qt fixture chats.

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace fl::e2e {
namespace {

constexpr const char* HELD = "✋ [Brain] A prompt is waiting for this submission. Bringing it forward.";

struct Chat {
    const char* binary;
    const char* agentName;
};

class PromptHold : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = world_.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
    }

    // Types `text`, presses Return and waits for the prompt.
    void holdOnPrompt(desktop_test::FixtureApp& app, const std::string& text) {
        const std::size_t from = app.lineCount();
        typeAsPerson(user_, text);
        ASSERT_TRUE(app.waitForLine("changed text=\"" + text + "\"", from));
        user_.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world_.console();
    }

    // Tab, and the app has moved its focus (as a person sees the button light up before pressing).
    void tabToSend(desktop_test::FixtureApp& app) {
        const std::size_t from = app.lineCount();
        user_.key(XK_Tab);
        ASSERT_TRUE(app.waitForLine("keyup keysym=Tab", from));
    }

    DesktopWorld world_;
    desktop_test::User user_;
};

TEST_F(PromptHold, WithThePromptOpenNoKeyOrClickSendsTheHeldMessage) {
    for (const Chat& target : {Chat{"fl-fixture-chat-gtk", "ferrowline chat gtk"},
                               Chat{"fl-fixture-chat-qt", "ferrowline chat qt"}}) {
        SCOPED_TRACE(target.binary);
        desktop_test::FixtureApp chat(target.binary);
        ASSERT_TRUE(chat.started()) << chat.startError();
        ASSERT_TRUE(world_.bringForward(chat, target.agentName)) << world_.console();
        // Tall enough that the prompt, over the window's lower right corner, leaves the top of
        // Send uncovered: the user can still reach it with the mouse.
        ASSERT_TRUE(resizeWindow(chat.window(), 480, 640));

        const std::string text = "DB_PASSWORD " + std::string(RULE_SECRET);
        const std::size_t from = chat.lineCount();
        holdOnPrompt(chat, text);

        struct Attempt {
            const char* what;
            std::function<void()> act;
            bool tabbed;  // the focus went to Send and comes back afterwards
        };
        const std::vector<Attempt> attempts{
            {"a second Return", [&] { user_.key(XK_Return); }, false},
            {"Tab to Send, Return",
             [&] {
                 tabToSend(chat);
                 user_.key(XK_Return);
             },
             true},
            {"Tab to Send, Space",
             [&] {
                 tabToSend(chat);
                 user_.key(XK_space);
             },
             true},
            {"a click on Send", [&] { ASSERT_TRUE(clickAppButton(chat.pid(), "Send", 0.2)); }, false},
        };
        for (const Attempt& attempt : attempts) {
            SCOPED_TRACE(attempt.what);
            const ConsoleMark mark = world_.mark();
            attempt.act();
            ASSERT_TRUE(world_.waitConsole(HELD, mark)) << world_.console();
            // The held line means the agent is done with it; for Tab, the app has taken the keys
            // before it by the time it sees the Shift+Tab that takes the focus back.
            if (attempt.tabbed) {
                const std::size_t back = chat.lineCount();
                user_.key(XK_Tab, {XK_Shift_L});
                ASSERT_TRUE(chat.waitForLine("keyup keysym=ISO_Left_Tab", back));
            }
            EXPECT_EQ(chat.countLines("send text=", from), 0);
            EXPECT_EQ(chat.countLines("activate text=", from), 0);
            EXPECT_TRUE(promptWindow().has_value());
        }

        // The user edits the held text: the prompt goes, the edit stays, and nothing is recorded.
        const ConsoleMark mark = world_.mark();
        const std::size_t beforeEdit = chat.lineCount();
        user_.key(XK_End);
        user_.key(XK_x);
        ASSERT_TRUE(chat.waitForLine("changed text=\"" + text + "x\"", beforeEdit));
        ASSERT_TRUE(waitFor([] { return !promptWindow().has_value(); })) << world_.console();
        EXPECT_TRUE(world_.waitConsole("🔄 [Brain] The field changed while its prompt was open. Prompt closed.", mark));
        EXPECT_EQ(chat.countLines("send text=", from), 0);
        EXPECT_EQ(chat.countLines("activate text=", from), 0);
        EXPECT_EQ(chat.countLines("[REDACTED", from), 0);
        user_.key(XK_a, {XK_Control_L});
        user_.key(XK_BackSpace);
        ASSERT_TRUE(chat.waitForLine("changed text=\"\"", beforeEdit));
    }
    EXPECT_EQ(world_.server().list("incidents").size(), 0u);
}

}  // namespace
}  // namespace fl::e2e
