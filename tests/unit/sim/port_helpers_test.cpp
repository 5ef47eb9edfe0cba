/*
 * Covers the small port helpers: lenient readings of SettingValue, awaitCallback bridging a
 * callback into a Task that resumes on the executor, and the accessibility frame fallback along
 * with the error naming and codes.
 */
#include "ports/ax_names.h"
#include "ports/callback_task.h"
#include "ports/setting_value.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace fl {
namespace {

// Each row gives a value and its expected bool and double readings. Numbers read as true when
// non-zero, and strings read as yes/no words for bool. A string reads as a double only when the
// whole string parses, so trailing characters or raw bytes give nothing.
TEST(SettingValueTest, lenientReadings) {
    struct Case {
        std::optional<SettingValue> value;
        std::optional<bool> asBool;
        std::optional<double> asDouble;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {SettingValue{true}, true, 1.0},
        {SettingValue{std::int64_t{0}}, false, 0.0},
        {SettingValue{2.5}, true, 2.5},
        {SettingValue{std::string("YES")}, true, std::nullopt},
        {SettingValue{std::string("no")}, false, std::nullopt},
        {SettingValue{std::string("12.5")}, std::nullopt, 12.5},
        {SettingValue{std::string("12abc")}, std::nullopt, std::nullopt},
        {SettingValue{std::vector<std::uint8_t>{1}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settingAsBool(c.value), c.asBool);
        EXPECT_EQ(settingAsDouble(c.value), c.asDouble);
    }
    // A signed integer parses from a string, but a stored integer is not read as a string.
    EXPECT_EQ(settingAsInt(SettingValue{std::string("-7")}), -7);
    EXPECT_FALSE(settingAsString(SettingValue{std::int64_t{3}}));
}

// The first callback answers at once, and the second is answered twice from another thread, with
// only the first answer counting. The task resumes only when the executor runs, giving 1 + 10 =
// 11.
TEST(AwaitCallbackTest, resumesOnTheExecutorOnceWhicheverThreadAnswers) {
    VirtualExecutor executor;
    std::function<void(int)> resolver;
    auto task = [&]() -> Task<int> {
        int immediate = co_await awaitCallback<int>([](std::function<void(int)> r) { r(1); });
        int later = co_await awaitCallback<int>([&](std::function<void(int)> r) { resolver = std::move(r); });
        co_return immediate + later;
    };
    auto h = spawn(executor, task());
    executor.runUntilIdle();
    ASSERT_FALSE(h.done());
    std::thread([&] {
        resolver(10);
        resolver(100);  // ignored
    }).join();
    EXPECT_FALSE(h.done()) << "the answer is handed to the executor, not run on the answering thread";
    executor.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.get(), 11);
}

TEST(AccessibilityHelpersTest, frameFallsBackToPositionAndSize) {
    VirtualExecutor executor;
    sim::SimPlatform platform{executor};
    auto chat = sim::addChatApp(platform.desktop);
    auto& ax = platform.accessibility;
    auto send = ax.handleFor(chat.sendButton);
    // Without AXFrame, position and size still give the frame; without both, nothing.
    platform.desktop.removeAttribute(chat.sendButton, std::string(ax::FRAME));
    platform.desktop.setAttribute(chat.sendButton, std::string(ax::POSITION), Point{1, 2});
    platform.desktop.setAttribute(chat.sendButton, std::string(ax::SIZE), Size{3, 4});
    EXPECT_EQ(ax.frame(send), makeRect(1, 2, 3, 4));
    platform.desktop.removeAttribute(chat.sendButton, std::string(ax::SIZE));
    EXPECT_FALSE(ax.frame(send));
    // toString gives the enumerator's name and axErrorCode its fixed numeric code.
    EXPECT_EQ(toString(AxError::cannotComplete), "cannotComplete");
    EXPECT_EQ(axErrorCode(AxError::apiDisabled), -25211);
}

}  // namespace
}  // namespace fl
