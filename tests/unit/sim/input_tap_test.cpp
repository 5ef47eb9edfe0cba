/*
 * Exercises the simulated input tap: which events a tap's callback sees and with what fields, how
 * enabling, a system switch-off and permission affect it, the activity reports of its run loop,
 * and the order in which several taps are asked. Events come from the SimDesktop in the same
 * SimPlatform. A pass verdict lets the event reach the app, and a swallow stops it and makes
 * pressKey or click return false. A tap that has never been enabled sees nothing.
 */
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "tap_harness.h"

#include <gtest/gtest.h>

namespace fl::sim {
namespace {

// Every test starts with one chat app, so key presses and clicks have a target.
class SimInputTapTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor};
    ChatApp chat = addChatApp(platform.desktop);
    std::vector<InputEvent> seen;
    // Builds a callback that records each event into seen and lets it through, for tests that only
    // check what was observed.
    TapCallback recordAndPass() {
        return [this](const InputEvent& e) {
            seen.push_back(e);
            return TapVerdict::pass;
        };
    }
};

// Key down events carry the key code and flags with a zero location. Mouse down carries its point
// and the pid of the app under it.
TEST_F(SimInputTapTest, onlyTheMaskedTypesReachTheCallbackWithTheirFields) {
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::leftMouseDown),
                                          recordAndPass());
    platform.inputTap.setTapEnabled(*id, true);
    platform.desktop.pressKey(key_code::KEYPAD_ENTER, modifier_flag::OPTION | modifier_flag::NUMERIC_PAD);
    platform.desktop.click(chat.sendCenter());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, InputEventType::keyDown);
    EXPECT_EQ(seen[0].keyCode, key_code::KEYPAD_ENTER);
    EXPECT_EQ(seen[0].flags, modifier_flag::OPTION | modifier_flag::NUMERIC_PAD);
    EXPECT_EQ(seen[0].location, (Point{0, 0}));
    EXPECT_EQ(seen[1].type, InputEventType::leftMouseDown);
    EXPECT_EQ(seen[1].location, chat.sendCenter());
    EXPECT_EQ(seen[1].targetPid, chat.pid);
    // Pins the combined mask value, so any change to the bits that eventMaskBit gives fails here.
    EXPECT_EQ(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::leftMouseDown), 0x402u);
}

// The first press comes before enabling and passes, the second is swallowed, and the third comes
// after disabling and passes again, so the callback ran once.
TEST_F(SimInputTapTest, aDisabledOrNeverEnabledTapSeesNothing) {
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), [this](const InputEvent& e) {
        seen.push_back(e);
        return TapVerdict::swallow;
    });
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    platform.inputTap.setTapEnabled(*id, true);
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));
    platform.inputTap.setTapEnabled(*id, false);
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    EXPECT_EQ(seen.size(), 1u);
}

// A timeout switch-off sends one notice event to the callback and disables the tap, so the next
// Return passes even though the callback would swallow it. A second switch-off reason sends
// nothing more.
TEST_F(SimInputTapTest, theSystemSwitchingTheTapOffSendsOneNoticeAndLetsInputThrough) {
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), [this](const InputEvent& e) {
        seen.push_back(e);
        return TapVerdict::swallow;
    });
    platform.inputTap.setTapEnabled(*id, true);
    platform.inputTap.simulateTapDisabled(InputEventType::tapDisabledByTimeout);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].isTapDisabledNotice());
    // Pins the numeric type value of the timeout notice.
    EXPECT_EQ(static_cast<std::uint32_t>(seen[0].type), 0xFFFFFFFEu);
    EXPECT_FALSE(platform.inputTap.isEnabled(*id));
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    platform.inputTap.simulateTapDisabled(InputEventType::tapDisabledByUserInput);
    EXPECT_EQ(seen.size(), 1u) << "a switched-off tap gets no second notice";
}

// TapHarness runs the tap's loop on its own thread. Three simulated wakes plus one key press give
// four afterWaiting reports, and stopping the harness ends the list with exit.
TEST_F(SimInputTapTest, theLoopReportsEntryEveryWakeAndExit) {
    testing::TapHarness tap(platform.inputTap, eventMaskBit(InputEventType::keyDown), recordAndPass());
    ASSERT_TRUE(platform.inputTap.waitUntilListening(std::chrono::seconds(5)));
    // Entry is reported on the tap thread before the loop is marked running.
    EXPECT_EQ(tap.activities().front(), TapLoopActivity::entry);
    platform.inputTap.simulateLoopWakes(3);
    platform.desktop.pressKey(key_code::RETURN);  // a wake followed by the event
    tap.stop();
    auto acts = tap.activities();
    EXPECT_EQ(std::count(acts.begin(), acts.end(), TapLoopActivity::afterWaiting), 4);
    EXPECT_EQ(acts.back(), TapLoopActivity::exit);
}

// interestedIn is false both before and after a filter is set, and the filter does not keep the
// key event from the callback.
TEST_F(SimInputTapTest, anInterestFilterIsKeptButHidesNothing) {
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), recordAndPass());
    platform.inputTap.setTapEnabled(*id, true);
    EXPECT_FALSE(platform.inputTap.interestedIn(*id, chat.pid));
    platform.inputTap.setInterestFilter(*id, [](Pid) { return false; });
    EXPECT_EQ(platform.inputTap.interestedIn(*id, chat.pid), false);
    platform.desktop.pressKey(key_code::RETURN);
    EXPECT_EQ(seen.size(), 1u);
}

// When creation is refused, createTap returns an empty result and leaves no live tap.
TEST_F(SimInputTapTest, withoutPermissionNoTapIsCreated) {
    platform.inputTap.setCreationAllowed(false);
    EXPECT_FALSE(platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), recordAndPass()));
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
}

// A tap detached before its loop runs makes runCurrentThreadLoop return at once. Releasing the tap
// then brings the live count to zero.
TEST_F(SimInputTapTest, aLoopDetachedBeforeItRunsReturnsAtOnce) {
    auto id = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), recordAndPass());
    platform.inputTap.detachFromLoop(*id);
    platform.inputTap.runCurrentThreadLoop(*id);  // must not block
    platform.inputTap.releaseTap(*id);
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
}

// The taps are enabled in the reverse of their creation order, yet the first one created is asked
// first. It swallows the event, so the second is never called and the press returns false.
TEST_F(SimInputTapTest, tapsRunInCreationOrderAndTheFirstSwallowEndsTheChain) {
    std::vector<int> order;
    auto first = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), [&](const InputEvent&) {
        order.push_back(1);
        return TapVerdict::swallow;
    });
    auto second = platform.inputTap.createTap(eventMaskBit(InputEventType::keyDown), [&](const InputEvent&) {
        order.push_back(2);
        return TapVerdict::pass;
    });
    platform.inputTap.setTapEnabled(*second, true);
    platform.inputTap.setTapEnabled(*first, true);
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));
    EXPECT_EQ(order, std::vector<int>{1});
}

}  // namespace
}  // namespace fl::sim
