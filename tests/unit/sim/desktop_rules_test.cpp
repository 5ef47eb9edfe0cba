/*
 * Checks the simulated desktop through the SimPlatform ports: which app is frontmost and when
 * activation notices arrive, where keys and clicks land, how stacked windows hit-test, how the
 * chat and terminal apps react to keys, how user input and injected input differ at the input tap,
 * and what quitting an app does. Each test gets a fresh VirtualExecutor and a SimPlatform built on
 * it, so deferred work such as notices only runs when a test calls runUntilIdle. The desktop
 * reference aliases the platform's own desktop, so fixture helpers and port calls act on one
 * shared state.
 */
#include "ports/ax_names.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

namespace fl::sim {
namespace {

// Member order matters: executor is declared first so it exists before platform is built from it,
// and desktop binds to platform's member only after platform is constructed.
class DesktopRules : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor};
    SimDesktop& desktop = platform.desktop;
};

// Activation updates frontmostApplication synchronously but posts each notice to the executor.
// Here A and then B are activated before the run, so two notices queue, and the handler for A
// already sees B as frontmost.
TEST_F(DesktopRules, activationChangesTheFrontmostAppAtOnceAndNotifiesLaterInOrder) {
    // With .activate = false both apps start in the background, so the activate calls below are
    // the changes being tested.
    ChatApp a = addChatApp(desktop, {.name = "A", .bundleIdentifier = "com.example.a", .activate = false});
    ChatApp b = addChatApp(desktop, {.name = "B", .bundleIdentifier = "com.example.b", .activate = false});
    std::vector<RunningApplication> notices;
    std::vector<std::optional<Pid>> frontmostAtNotice;
    // The returned subscription keeps the handler registered, and resetting it near the end stops
    // further notices.
    auto sub = platform.workspace.onDidActivateApplication([&](const RunningApplication& app) {
        notices.push_back(app);
        auto front = platform.workspace.frontmostApplication();
        frontmostAtNotice.push_back(front ? std::optional<Pid>(front->pid) : std::nullopt);
    });

    EXPECT_TRUE(platform.workspace.activate(a.pid, true));
    EXPECT_EQ(platform.workspace.frontmostApplication()->pid, a.pid);
    EXPECT_TRUE(platform.workspace.activate(b.pid, false));
    // Activating the app that is already frontmost still returns true but queues no notice, which
    // the size check of 2 after the run confirms.
    EXPECT_TRUE(platform.workspace.activate(b.pid, false));  // already frontmost: no notice
    EXPECT_EQ(platform.workspace.frontmostApplication()->pid, b.pid);
    EXPECT_TRUE(notices.empty()) << "notices arrive on the main executor, not inside activate";

    executor.runUntilIdle();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].pid, a.pid);
    EXPECT_EQ(notices[0].localizedName, "A");
    // isActive is true even though B is frontmost by delivery time, because the RunningApplication
    // value is captured when A is activated.
    EXPECT_TRUE(notices[0].isActive) << "the snapshot is taken at the change";
    EXPECT_EQ(notices[1].pid, b.pid);
    // Delivered after both changes: the handler already sees the latest frontmost app.
    EXPECT_EQ(frontmostAtNotice[0], b.pid);

    EXPECT_FALSE(platform.workspace.activate(99999, true));
    sub.reset();
    // This activation does change the frontmost app, so the count staying at 2 comes only from the
    // ended subscription.
    platform.workspace.activate(a.pid, true);
    executor.runUntilIdle();
    EXPECT_EQ(notices.size(), 2u) << "an ended subscription hears nothing";
}

// The frames span x 0–500 and x 600–1100 and leave a gap at x 550. The app added last becomes
// frontmost by default, as the ASSERT checks.
TEST_F(DesktopRules, keysGoToTheFrontmostAppAndClicksToTheWindowUnderThePoint) {
    ChatApp left = addChatApp(desktop, {.name = "Left", .frame = makeRect(0, 0, 500, 500)});
    ChatApp right = addChatApp(desktop, {.name = "Right", .frame = makeRect(600, 0, 500, 500)});
    ASSERT_EQ(desktop.frontmostPid(), right.pid);

    // typeText reaches only the frontmost app's focused field.
    desktop.typeText("x");
    EXPECT_EQ(desktop.value(right.field), "x");
    EXPECT_EQ(desktop.value(left.field), "");

    // A click into the background app's field activates it and moves the typing there.
    EXPECT_TRUE(desktop.click(left.fieldCenter()));
    EXPECT_EQ(desktop.frontmostPid(), left.pid);
    desktop.typeText("y");
    EXPECT_EQ(desktop.value(left.field), "y");

    // A click where no window is reaches nobody.
    EXPECT_FALSE(desktop.click({550, 250}));
}

// Both apps have identical frames and the later one sits on top. A system-wide hit test at the
// back app's Send centre returns the front app's button, a test scoped to one app's element
// ignores other apps' windows, and a point outside both frames returns nothing.
TEST_F(DesktopRules, overlappingWindowsHideWhatIsBehindThem) {
    ChatApp back = addChatApp(desktop, {.name = "Back", .frame = makeRect(0, 0, 800, 600)});
    ChatApp front = addChatApp(desktop, {.name = "Front", .frame = makeRect(0, 0, 800, 600)});
    auto hit = desktop.hitTest(SimDesktop::SYSTEM_WIDE, back.sendCenter());
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, front.sendButton);
    // Asked through the back app's own element, its own button answers.
    EXPECT_EQ(desktop.hitTest(desktop.applicationNode(back.pid), back.sendCenter()), back.sendButton);
    EXPECT_FALSE(desktop.hitTest(SimDesktop::SYSTEM_WIDE, {2000, 2000}));
}

// Shift+Return inserts a newline instead of sending, so the field holds both lines and nothing has
// been sent yet.
TEST_F(DesktopRules, chatAndTerminalAppsReactToTheirKeys) {
    ChatApp chat = addChatApp(desktop);
    desktop.typeText("Hi there");
    desktop.pressKey(key_code::RETURN, modifier_flag::SHIFT);
    desktop.typeText("bye");
    EXPECT_EQ(desktop.value(chat.field), "Hi there\nbye");
    EXPECT_TRUE(desktop.sentMessages(chat.pid).empty());
    // Pressing Send (a full click) sends; an empty field sends nothing.
    desktop.click(chat.sendCenter());
    EXPECT_EQ(desktop.sentMessages(chat.pid), std::vector<std::string>{"Hi there\nbye"});
    // Sending emptied the field, so this Return adds no second message.
    desktop.pressKey(key_code::RETURN);
    EXPECT_EQ(desktop.sentMessages(chat.pid).size(), 1u);

    // The terminal fixture pre-fills a banner and a prompt with the given command typed.
    // terminalCommand returns only the text after the last prompt.
    TerminalApp term = addTerminalApp(desktop, {.command = "ls"});
    EXPECT_EQ(desktop.value(term.buffer), "Last login: Sat Dec 12 09:14:03 on ttys000\nuser@host ~ % ls");
    desktop.typeText(" -la");
    EXPECT_EQ(desktop.terminalCommand(term.buffer), "ls -la");
    // The terminal remedy: erase the line, paste a rewritten command.
    platform.injector.postKeyEvent(term.pid, {key_code::U, true, modifier_flag::CONTROL, 7});
    EXPECT_EQ(desktop.terminalCommand(term.buffer), "");
    platform.pasteboard.setString("echo safe");
    platform.injector.postKeyEvent(term.pid, {key_code::V, true, modifier_flag::COMMAND, 7});
    EXPECT_EQ(desktop.terminalCommand(term.buffer), "echo safe");
    // Return runs the line, records it in commandsRun and prints a fresh empty prompt.
    desktop.pressKey(key_code::RETURN);
    EXPECT_EQ(desktop.commandsRun(term.pid), std::vector<std::string>{"echo safe"});
    EXPECT_EQ(desktop.value(term.buffer),
              "Last login: Sat Dec 12 09:14:03 on ttys000\nuser@host ~ % echo safe\nuser@host ~ % ");
}

// The tap is masked for key down and left mouse down, yet it runs only once. Only the user's
// Return key down reaches it, while the injected key and click bypass the tap and still reach the
// app.
TEST_F(DesktopRules, userAndInjectedEventsAreToldApartAndOnlyUserInputMeetsTheTap) {
    ChatApp chat = addChatApp(desktop);
    int tapped = 0;
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::leftMouseDown),
                                          [&](const InputEvent&) {
                                              ++tapped;
                                              return TapVerdict::pass;
                                          });
    ASSERT_TRUE(id);
    platform.inputTap.setTapEnabled(*id, true);

    desktop.pressKey(key_code::RETURN);
    // The last field, 42, is user data that travels into the app's received events. User events
    // carry 0 there.
    platform.injector.postKeyEvent(chat.pid, {key_code::RETURN, true, modifier_flag::SHIFT, 42});
    platform.injector.postMouseEvent(chat.pid, {InputEventType::leftMouseDown, chat.sendCenter(), 42});
    platform.injector.postMouseEvent(chat.pid, {InputEventType::leftMouseUp, chat.sendCenter(), 42});
    EXPECT_EQ(tapped, 1);

    auto events = desktop.receivedEvents(chat.pid);
    ASSERT_EQ(events.size(), 5u);  // user down+up, injected key down, injected click
    EXPECT_EQ(events[0].source, InputSource::user);
    EXPECT_EQ(events[0].event.userData, 0);
    EXPECT_EQ(events[2].source, InputSource::injected);
    EXPECT_EQ(events[2].event.flags, modifier_flag::SHIFT);
    EXPECT_EQ(events[2].event.userData, 42);
    EXPECT_EQ(events[3].event.type, InputEventType::leftMouseDown);
    EXPECT_EQ(events[3].event.location, chat.sendCenter());
    EXPECT_EQ(desktop.pressCount(chat.sendButton), 1) << "an injected click presses the control under it";

    // Posting to a process that does not run reaches nobody and says so.
    EXPECT_FALSE(platform.injector.postKeyEvent(99999, {key_code::RETURN, true, 0, 42}));
    // failNextPosts(1) makes the next post fail without delivering anything, so the received count
    // stays at 5.
    platform.injector.failNextPosts(1);
    EXPECT_FALSE(platform.injector.postKeyEvent(chat.pid, {key_code::RETURN, true, 0, 42}));
    EXPECT_EQ(desktop.receivedEvents(chat.pid).size(), 5u);
}

// The tap swallows left mouse down, so click returns false. The mouse up still reaches the app on
// its own, but it neither presses Send nor sends the typed text.
TEST_F(DesktopRules, aSwallowedMouseDownLeavesTheFollowingMouseUpWithoutEffect) {
    ChatApp chat = addChatApp(desktop);
    desktop.typeText("secret");
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::leftMouseDown),
                                          [](const InputEvent&) { return TapVerdict::swallow; });
    platform.inputTap.setTapEnabled(*id, true);
    EXPECT_FALSE(desktop.click(chat.sendCenter()));
    EXPECT_EQ(desktop.pressCount(chat.sendButton), 0);
    EXPECT_TRUE(desktop.sentMessages(chat.pid).empty());
    auto events = desktop.receivedEvents(chat.pid);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event.type, InputEventType::leftMouseUp);
}

// After quitApp the workspace forgets the app and no app is frontmost. Handles taken earlier
// report invalidElement, and a key press with no frontmost app reaches nobody.
TEST_F(DesktopRules, aQuitAppStopsRunningAndItsElementsGoInvalid) {
    ChatApp chat = addChatApp(desktop);
    AxElement field = platform.accessibility.handleFor(chat.field);
    desktop.quitApp(chat.pid);
    EXPECT_FALSE(platform.workspace.runningApplication(chat.pid));
    EXPECT_FALSE(platform.workspace.frontmostApplication());
    EXPECT_EQ(platform.accessibility.copyAttributeValue(field, ax::VALUE).error, AxError::invalidElement);
    EXPECT_FALSE(desktop.pressKey(key_code::RETURN));
}

}  // namespace
}  // namespace fl::sim
