/*
 * Drives the decision pipeline with mouse clicks on the chat window and checks the outcomes in
 * virtual time. A clean text is sent by pressing the submit control 100 ms after the click. A
 * finding opens the prompt with the click's context. An empty field sends the loop through twelve
 * retries before one marked synthetic click is let through. Switching apps, a pointer over another
 * app, or a missed 2.5 s deadline each end processing with a single click. Every timing is checked
 * by advancing the fixture's executor in steps.
 */
#include "brain_fixture.h"

namespace fl::brain_test {
namespace {

class BrainClickTest : public BrainTest {
protected:
    // Copies clickEvent, so the element handle still names the send button; only the location used
    // for the hit test differs.
    AgentEvent historyClick() {
        AgentEvent e = clickEvent();
        e.location = Point{300, 300};
        return e;
    }
    // The prefix stops before the counter, so every pass's line matches, in log order.
    std::vector<std::string> retryLines() const { return console.linesStartingWith("[Brain] Text/Input not found. Retrying ("); }
    // Offsets from the start of processing at which the status was shown (true) or hidden (false).
    std::vector<Duration> statusTimes(bool shown) const {
        std::vector<Duration> out;
        for (const auto& s : statuses) {
            if (s.status.has_value() == shown) out.push_back(s.at);
        }
        return out;
    }
};

TEST_F(BrainClickTest, ACleanTextIsSentByPressingTheSubmitControlNotByASyntheticClick) {
    type("lunch at noon?");
    auto handle = process(clickEvent());
    // At 99 ms the control is still untouched; the press lands exactly at 100 ms.
    ex.advance(99ms);
    EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 0);
    ex.advance(1ms);
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 1);
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"lunch at noon?"});
    EXPECT_TRUE(console.contains("[Brain] inject click success"));
    // No mouse-down reaches the app; the send comes from the control press alone.
    EXPECT_TRUE(mouseDowns().empty());
}

TEST_F(BrainClickTest, AFindingOnAClickCarriesTheControlAndLocationIntoThePrompt) {
    // One API_KEY finding covering characters 6 to 15 of the typed text.
    scanner.answers["token sk_live_1"] = {entity("API_KEY", "sk_live_1", 6, 15)};
    type("token sk_live_1");
    process(clickEvent());
    ASSERT_EQ(prompts.shown.size(), 1u);
    const auto& c = prompts.shown[0].context;
    // All three context parts must be present before they are dereferenced below.
    ASSERT_TRUE(c.clickedElement && c.clickLocation && c.focusedElement);
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*c.clickedElement), chat.sendButton);
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*c.focusedElement), chat.field);
    EXPECT_EQ(*c.clickLocation, chat.sendCenter());
}

TEST_F(BrainClickTest, WithoutTextTheLoopRetriesTwelveTimesThenLetsTheClickThrough) {
    // An empty field yields no text on every pass.
    auto handle = process(clickEvent());
    // Twelve passes finish at 2400 ms, which is 200 ms per pass. One millisecond earlier, nothing
    // has been let through.
    ex.advance(2399ms);
    EXPECT_TRUE(mouseDowns().empty());
    ex.advance(1ms);
    ASSERT_TRUE(handle.done());
    std::vector<std::string> expected;
    // The counters run from 0 through 11, twelve lines in all.
    for (int n = 0; n <= 11; ++n) expected.push_back("[Brain] Text/Input not found. Retrying (" + std::to_string(n) + ")...");
    EXPECT_EQ(retryLines(), expected);
    const auto downs = mouseDowns();
    ASSERT_EQ(downs.size(), 1u);
    // The let-through click carries ClipboardHelper::MAGIC_NUMBER in userData, whereas the user's
    // click built by clickEvent carries 0.
    EXPECT_EQ(downs[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    EXPECT_EQ(downs[0].event.location, chat.sendCenter());
    // Ending the loop is not the deadline, so no timeout line appears even though 2.4 s is close
    // to 2.5 s.
    EXPECT_FALSE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
    // Every pass found the control under the pointer early.
    EXPECT_EQ(console.count("🎯 [Brain] Submit found after retry!"), 12u);
    // The wake-up goes to the chat process once, not once per pass.
    EXPECT_EQ(console.count("⚡️ [AX] Sent Wake-Up signal to PID " + std::to_string(chat.pid)), 1u);
}

TEST_F(BrainClickTest, TheSubmitControlIsFoundAfterTheBackOffWhenTheTreeCatchesUp) {
    // The first hit test of the retry sees a control that is not yet the configured one.
    platform.desktop.setAttribute(chat.sendButton, "AXTitle", sim::SimValue(std::string("…")));
    platform.desktop.setAttribute(chat.sendButton, "AXDescription", sim::SimValue(std::string("…")));
    // The blocking back-off restores the title, so the second look after the 5 ms pause finds the
    // control.
    onBlockingSleep = [this](Duration) {
        platform.desktop.setAttribute(chat.sendButton, "AXTitle", sim::SimValue(std::string("Send")));
    };
    auto handle = process(clickEvent());
    ex.advance(100ms);
    // Text appears while the loop runs, so the next pass collects it and the send goes through.
    type("ready now");
    ex.advance(100ms);  // the retry's pause ends
    ex.advance(100ms);  // and the pass-through's
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(console.contains("🎯 [AX] Found submit element after 5ms backoff!"));
    EXPECT_TRUE(console.contains("🎯 [Brain] Submit found after retry!"));
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"ready now"});
    // Exactly one blocking back-off was taken, and it lasted 5 ms.
    EXPECT_EQ(blockingSleeps, std::vector<Duration>{5ms});
}

TEST_F(BrainClickTest, SwitchingAppsDuringTheLoopAbortsItWithAClickIntoTheOriginalApp) {
    auto other = sim::addChatApp(platform.desktop, sim::ChatAppOptions{.name = "Notes", .bundleIdentifier = "n",
                                                                       .frame = makeRect(1000, 100, 400, 300)});
    // The chat is made frontmost again after the second app is added, so the loop starts inside
    // the chat.
    platform.desktop.activate(chat.pid);
    auto handle = process(clickEvent());
    ex.advance(100ms);
    // The other app comes to the front after the first pass; the next pass notices the switch.
    platform.desktop.activate(other.pid);
    ex.advance(100ms);
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(console.contains("🏃 [Brain] App switched. Aborting retry loop."));
    EXPECT_EQ(retryLines().size(), 2u);
    ASSERT_EQ(mouseDowns().size(), 1u);
    // The aborting click goes to the chat's process, never to the app that is now in front.
    EXPECT_TRUE(platform.desktop.receivedEvents(other.pid).empty());
    // Five more seconds bring no second click.
    ex.advance(5s);
    EXPECT_EQ(mouseDowns().size(), 1u);
}

TEST_F(BrainClickTest, APointerOverAnotherAppAbortsTheLoop) {
    // Another app's window lies under the click point; the chat stays frontmost.
    auto other = sim::addChatApp(platform.desktop, sim::ChatAppOptions{.name = "Notes", .bundleIdentifier = "n",
                                                                       .frame = makeRect(1000, 100, 400, 300),
                                                                       .activate = false});
    platform.desktop.activate(chat.pid);
    AgentEvent event = clickEvent();
    // (1100,200) lies inside the other app's frame, which spans x 1000 to 1400 and y 100 to 400.
    event.location = Point{1100, 200};
    auto handle = process(event);
    // The handle is done without advancing the clock, so the abort happens on the first pass.
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(console.contains("🚫 [Brain] Mouse moved to different app (PID: " + std::to_string(other.pid) +
                                 "). Aborting."));
    ASSERT_EQ(mouseDowns().size(), 1u);
    // The let-through click keeps the user's original location.
    EXPECT_EQ(mouseDowns()[0].event.location, (Point{1100, 200}));
}

// A click on the message history: no submit control under the pointer, so the loop keeps going.
TEST_F(BrainClickTest, TheInitializingStatusShowsOnlyWhenTheLoopStillRunsAfter300ms) {
    auto handle = process(historyClick());
    // At 299 ms nothing has been shown; the status appears exactly at 300 ms.
    ex.advance(299ms);
    EXPECT_TRUE(statusTimes(true).empty());
    ex.advance(1ms);
    ASSERT_EQ(statusTimes(true), std::vector<Duration>{300ms});
    // The shown status carries the initializing text with its flag set.
    EXPECT_EQ(*statuses.back().status, (AgentStatus{"Initializing protection...", true}));
    // Three more seconds let the loop end.
    ex.advance(3s);
    ASSERT_TRUE(handle.done());
}

TEST_F(BrainClickTest, TextThatTurnsUpBeforeThe300msCancelsTheInitializingStatus) {
    auto handle = process(historyClick());
    ex.advance(150ms);
    // Text typed at 150 ms lets the next pass move on to scanning before the 300 ms mark.
    type("hello");
    ex.advance(1s);
    ASSERT_TRUE(handle.done());
    // No status was ever shown, but a hide was issued; the fixture's callback turns that hide into
    // a cancel of the pending status.
    EXPECT_TRUE(statusTimes(true).empty());
    EXPECT_FALSE(statusTimes(false).empty());
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hello"});
}

TEST_F(BrainClickTest, AClickWhoseScanMissesTheDeadlineIsLetThroughOnceAsASyntheticClick) {
    // A 10 s scan cannot finish before the 2.5 s deadline.
    scanner.delay = 10s;
    type("hello");
    auto handle = process(clickEvent());
    ex.advance(2500ms);
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
    ASSERT_EQ(mouseDowns().size(), 1u);
    EXPECT_EQ(mouseDowns()[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    // Past the point where the scan would have ended, there is still only one click.
    ex.advance(10s);
    EXPECT_EQ(mouseDowns().size(), 1u);
    // The single press comes from the synthetic click landing on the control, not from a send.
    EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 1);  // the synthetic click itself
    // The cancelled scan never opens the prompt.
    EXPECT_TRUE(prompts.shown.empty());
}

}  // namespace
}  // namespace fl::brain_test
