// The shape later tests copy: an app with a text field and a Send button, a tap that holds back
// Return, and an injection that lets the held-back Return through.

#include "ports/ax_names.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "tap_harness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace fl::sim {
namespace {

constexpr std::int64_t OUR_MARK = 0x46524C57;

struct Seen {
    InputEvent event;
    std::string fieldText;  // read through accessibility inside the callback
    std::thread::id thread;
};

class ChatScenario : public ::testing::TestWithParam<TapDelivery> {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor, GetParam()};
    ChatApp chat = addChatApp(platform.desktop);
    std::mutex mutex;
    std::vector<Seen> seen;

    // Swallows Return addressed to the chat app; lets everything else through.
    TapCallback holdBackReturn() {
        return [this](const InputEvent& e) {
            std::string text;
            auto system = platform.accessibility.createSystemWide();
            if (auto focused = platform.accessibility.elementAttribute(system, ax::FOCUSED_UI_ELEMENT)) {
                text = platform.accessibility.stringAttribute(*focused, ax::VALUE).value_or("");
            }
            std::lock_guard lock(mutex);
            seen.push_back(Seen{e, text, std::this_thread::get_id()});
            bool held = e.type == InputEventType::keyDown && e.keyCode == key_code::RETURN && e.targetPid == chat.pid;
            return held ? TapVerdict::swallow : TapVerdict::pass;
        };
    }
};

TEST_P(ChatScenario, aHeldBackReturnReachesTheAppOnlyThroughTheInjection) {
    InputEventMask mask = eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::leftMouseDown);
    testing::TapHarness tap(platform.inputTap, mask, holdBackReturn());
    ASSERT_TRUE(tap.created());
    ASSERT_TRUE(platform.inputTap.waitUntilListening(std::chrono::seconds(5)));

    platform.desktop.typeText("hi");
    EXPECT_EQ(platform.desktop.value(chat.field), "hi");

    bool delivered = platform.desktop.pressKey(key_code::RETURN, modifier_flag::SHIFT);
    EXPECT_FALSE(delivered);

    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 3u);  // two letters and the Return; key ups are not in the mask
        const Seen& ret = seen.back();
        EXPECT_EQ(ret.event.keyCode, key_code::RETURN);
        EXPECT_EQ(ret.event.flags, modifier_flag::SHIFT);
        EXPECT_EQ(ret.event.targetPid, chat.pid);
        EXPECT_EQ(ret.event.userData, 0);
        EXPECT_EQ(ret.fieldText, "hi");
        if (GetParam() == TapDelivery::tapThread) {
            EXPECT_NE(ret.thread, std::this_thread::get_id());
        } else {
            EXPECT_EQ(ret.thread, std::this_thread::get_id());
        }
    }
    // Swallowed: the app saw the letters but no Return, and the message is still in the field.
    auto downs = platform.desktop.receivedKeyDowns(chat.pid);
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());
    EXPECT_EQ(platform.desktop.value(chat.field), "hi");

    // Re-created by the agent: straight to the process, not through the tap.
    ASSERT_TRUE(platform.injector.postKeyEvent(chat.pid, {key_code::RETURN, true, 0, OUR_MARK}));
    ASSERT_TRUE(platform.injector.postKeyEvent(chat.pid, {key_code::RETURN, false, 0, OUR_MARK}));

    downs = platform.desktop.receivedKeyDowns(chat.pid);
    ASSERT_EQ(downs.size(), 3u);
    EXPECT_EQ(downs.back().event.keyCode, key_code::RETURN);
    EXPECT_EQ(downs.back().event.userData, OUR_MARK);
    EXPECT_EQ(downs.back().source, InputSource::injected);
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hi"});
    EXPECT_EQ(platform.desktop.value(chat.field), "");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen.size(), 3u) << "the injection must not come back through the tap";
    }
    tap.stop();
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_EQ(platform.accessibility.liveHandleCount(), 0);
}

TEST_P(ChatScenario, aStoppedTapLetsReturnThroughToTheApp) {
    {
        testing::TapHarness tap(platform.inputTap, eventMaskBit(InputEventType::keyDown), holdBackReturn());
        ASSERT_TRUE(platform.inputTap.waitUntilListening(std::chrono::seconds(5)));
        platform.desktop.typeText("ok");
        EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));
    }
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(Delivery, ChatScenario, ::testing::Values(TapDelivery::synchronous, TapDelivery::tapThread),
                         [](const auto& p) {
                             return p.param == TapDelivery::synchronous ? std::string("synchronous")
                                                                           : std::string("tapThread");
                         });

}  // namespace
}  // namespace fl::sim
