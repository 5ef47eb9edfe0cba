// The Linux port in a Wayland session (tools/desktop-session --wayland): which applications are
// native Wayland clients, and the Return hold of native GTK 3 and Qt applications through the
// accessibility keystroke listener and the virtual keyboard.
#include "wayland_app.h"

#include "linux/wayland_key_tap.h"
#include "linux/wayland_session.h"
#include "linux/wayland_virtual_keyboard.h"
#include "linux/x11_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

namespace fl::linux_port {
namespace {

using wayland_test::shellsByPid;
using wayland_test::waitForFocusedWindow;
using wayland_test::WaylandApp;
using namespace std::chrono_literals;

const std::vector<std::string> kGtkNative{"GDK_BACKEND=wayland"};
const std::vector<std::string> kQtNative{"QT_QPA_PLATFORM=wayland"};
const std::vector<std::string> kGtkX11{"GDK_BACKEND=x11"};

TEST(WaylandSession, EachAppIsClassifiedAsTheCompositorSeesIt) {
    ASSERT_EQ(currentSessionType(), SessionType::wayland);
    WaylandApp gtk("fl-fixture-chat-gtk", {}, kGtkNative);
    WaylandApp qt("fl-fixture-chat-qt", {}, kQtNative);
    WaylandApp xwayland("fl-fixture-chat-gtk", {}, kGtkX11);
    for (auto* app : {&gtk, &qt, &xwayland}) ASSERT_TRUE(app->waitForLine("READY")) << app->transcript();

    std::map<Pid, std::string> shells;
    const auto until = MonoClock::now() + 20s;
    while (MonoClock::now() < until) {
        shells = shellsByPid();
        if (shells.count(gtk.pid()) && shells.count(qt.pid()) && shells.count(xwayland.pid())) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(shells[gtk.pid()], "xdg_shell");
    ASSERT_EQ(shells[qt.pid()], "xdg_shell");
    ASSERT_EQ(shells[xwayland.pid()], "xwayland");

    WindowSystemProbe probe(currentSessionType());
    EXPECT_EQ(probe.windowSystemOf(gtk.pid()), WindowSystem::wayland);
    EXPECT_EQ(probe.windowSystemOf(qt.pid()), WindowSystem::wayland);
    EXPECT_EQ(probe.windowSystemOf(xwayland.pid()), WindowSystem::x11);
    // A process with no window anywhere is not taken for a Wayland app.
    WaylandApp windowless("/bin/sleep", {"60"}, {});
    EXPECT_EQ(probe.windowSystemOf(windowless.pid(), /*hasWindow=*/false), WindowSystem::unknown);
}

// The apps a test watches carry this in their environment, known before they show a window
// (the core, likewise, knows its monitored apps before they start).
const std::string kWatched = "FL_TEST_WATCHED=1";

bool isWatched(Pid pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry == kWatched) return true;
    return false;
}

std::vector<std::string> watched(std::vector<std::string> environment) {
    environment.push_back(kWatched);
    return environment;
}

// The tap on a thread of its own, as the core runs it, with a callback that swallows every Return.
class RunningTap {
public:
    RunningTap(std::shared_ptr<WaylandVirtualKeyboard> keyboard, WaylandKeyTapOptions options = {})
        : tap_(std::move(keyboard), options) {
        id_ = *tap_.createTap(eventMaskBit(InputEventType::keyDown), [this](const InputEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            return TapVerdict::swallow;
        });
        tap_.setInterestFilter(id_, [](Pid pid) { return isWatched(pid); });
        thread_ = std::thread([this] {
            tap_.attachToCurrentThread(id_, {});
            tap_.setTapEnabled(id_, true);
            tap_.runCurrentThreadLoop(id_);
        });
    }
    ~RunningTap() {
        tap_.detachFromLoop(id_);
        thread_.join();
        tap_.setTapEnabled(id_, false);
        tap_.releaseTap(id_);
    }
    WaylandKeyTap& tap() { return tap_; }
    void setInterestFilter(TapInterestFilter filter) { tap_.setInterestFilter(id_, std::move(filter)); }
    std::vector<InputEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    WaylandKeyTap tap_;
    TapId id_ = 0;
    std::mutex mutex_;
    std::vector<InputEvent> events_;
    std::thread thread_;
};

struct NativeToolkit {
    const char* name;
    const char* program;
    std::vector<std::string> environment;
};

class NativeHold : public ::testing::TestWithParam<NativeToolkit> {};

// The user's keyboard has a German layout (z and y swap places with US): keys typed during the
// hold are replayed by their key codes, so a replay with any other keymap would turn "zy" into "yz".
TEST_P(NativeHold, HeldReturnAndKeysTypedDuringTheHoldArriveInOrderWithTheUsersKeymap) {
    std::string error;
    auto user = WaylandVirtualKeyboard::connect(nullptr, &error, "de");
    ASSERT_TRUE(user) << error;
    auto agentKeyboard = std::shared_ptr<WaylandVirtualKeyboard>(WaylandVirtualKeyboard::connect(nullptr, &error));
    ASSERT_TRUE(agentKeyboard) << error;

    RunningTap running(agentKeyboard);
    WaylandApp app(GetParam().program, {}, watched(GetParam().environment));
    ASSERT_TRUE(app.waitForLine("READY")) << app.transcript();
    ASSERT_TRUE(waitForFocusedWindow(app.pid()));
    // The app announces its activation on the accessibility bus; the tap listens from then on.
    ASSERT_TRUE(running.tap().waitUntilListening(app.pid(), 20s)) << "active: " << running.tap().activePid();

    ASSERT_TRUE(user->typeText("zy"));
    ASSERT_TRUE(app.waitForLine("changed text=\"zy\"")) << app.transcript();
    const auto returnCode = user->codeForKeysym(keysym::RETURN);
    ASSERT_TRUE(returnCode);
    const std::size_t before = app.lineCount();
    ASSERT_TRUE(user->tap({*returnCode}));
    ASSERT_TRUE(user->typeText("Zz"));
    // Held: the callback saw the Return of this app; the app got neither it nor the keys after it.
    const auto until = MonoClock::now() + 10s;
    while (running.events().empty() && MonoClock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running.events().size(), 1u);
    EXPECT_EQ(running.events()[0].keyCode, key_code::RETURN);
    EXPECT_EQ(running.events()[0].targetPid, app.pid());
    EXPECT_TRUE(running.tap().isHolding(app.pid()));
    std::this_thread::sleep_for(300ms);  // a key let through would have shown by now
    EXPECT_EQ(app.countLines("activate", before), 0) << app.transcript();
    EXPECT_EQ(app.countLines("changed", before), 0) << app.transcript();

    ASSERT_TRUE(running.tap().replayHeldReturn(app.pid()));
    ASSERT_TRUE(app.waitForLine("changed text=\"Zz\"", before)) << app.transcript();
    const auto lines = app.lines();
    std::vector<std::string> order;
    for (std::size_t i = before; i < lines.size(); ++i)
        for (const char* what : {"activate text=\"zy\"", "changed text=\"Z\"", "changed text=\"Zz\""})
            if (lines[i].find(what) != std::string::npos) order.push_back(what);
    EXPECT_EQ(order, (std::vector<std::string>{"activate text=\"zy\"", "changed text=\"Z\"", "changed text=\"Zz\""}))
        << app.transcript();
    // The replayed keys did not come back to the callback as new input.
    EXPECT_EQ(running.events().size(), 1u);
    EXPECT_FALSE(running.tap().isHolding(app.pid()));

    // Shift+Return (a new line in many chats, not a send) is replayed with its Shift.
    const auto shift = user->codeForKeysym(keysym::SHIFT_L);
    ASSERT_TRUE(shift);
    const std::size_t beforeShift = app.lineCount();
    ASSERT_TRUE(user->send({{*shift, true}, {*returnCode, true}, {*returnCode, false}, {*shift, false}}));
    const auto untilShift = MonoClock::now() + 10s;
    while (running.events().size() < 2 && MonoClock::now() < untilShift) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running.events().size(), 2u);
    EXPECT_EQ(running.events()[1].flags & modifier_flag::SHIFT, modifier_flag::SHIFT);
    ASSERT_TRUE(running.tap().replayHeldReturn(app.pid(), running.events()[1].flags));
    const auto replayed = app.waitForLine("keydown keysym=Return", beforeShift);
    ASSERT_TRUE(replayed) << app.transcript();
    EXPECT_NE(replayed->find("state=0x1 "), std::string::npos) << *replayed;
}

INSTANTIATE_TEST_SUITE_P(Toolkits, NativeHold,
                         ::testing::Values(NativeToolkit{"Gtk3", "fl-fixture-chat-gtk", kGtkNative},
                                           NativeToolkit{"Qt6", "fl-fixture-chat-qt", kQtNative}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hold no Return ends: the keys typed after the held Return reach the app by themselves, in
// order and without the Return, once the verdict is overdue while the app stayed in front, or
// a moment after the app came back to the front (the prompt was answered without sending).
TEST(WaylandKeyTap, KeysTypedDuringAHoldThatEndsWithoutReturnStillReachTheApp) {
    std::string error;
    auto user = WaylandVirtualKeyboard::connect(nullptr, &error, "us");
    ASSERT_TRUE(user) << error;
    auto agentKeyboard = std::shared_ptr<WaylandVirtualKeyboard>(WaylandVirtualKeyboard::connect(nullptr, &error));
    ASSERT_TRUE(agentKeyboard) << error;
    WaylandKeyTapOptions options;
    options.holdLimit = 1500ms;
    options.returnedGrace = 500ms;
    RunningTap running(agentKeyboard, options);

    for (const bool appLeavesAndReturns : {false, true}) {
        SCOPED_TRACE(appLeavesAndReturns ? "the app left and came back" : "the app stayed in front");
        WaylandApp app("fl-fixture-chat-gtk", {}, watched(kGtkNative));
        ASSERT_TRUE(app.waitForLine("READY")) << app.transcript();
        ASSERT_TRUE(waitForFocusedWindow(app.pid()));
        ASSERT_TRUE(running.tap().waitUntilListening(app.pid(), 20s))
            << "app " << app.pid() << ", active " << running.tap().activePid();
        ASSERT_TRUE(user->typeText("ab"));
        ASSERT_TRUE(app.waitForLine("changed text=\"ab\"")) << app.transcript();
        const std::size_t before = app.lineCount();
        ASSERT_TRUE(user->tap({*user->codeForKeysym(keysym::RETURN)}));
        ASSERT_TRUE(user->typeText("cd"));
        const auto until = MonoClock::now() + 10s;
        while (!running.tap().isHolding(app.pid()) && MonoClock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(running.tap().isHolding(app.pid()));
        if (appLeavesAndReturns) {
            // Another window in front (the prompt would be), then the app again.
            WaylandApp other("fl-fixture-chat-qt", {}, kQtNative);
            ASSERT_TRUE(other.waitForLine("READY")) << other.transcript();
            ASSERT_TRUE(waitForFocusedWindow(other.pid()));
            // While the prompt is open the keys wait, however long the user takes.
            std::this_thread::sleep_for(options.holdLimit + 500ms);
            EXPECT_EQ(app.countLines("changed", before), 0) << app.transcript();
            EXPECT_TRUE(running.tap().isHolding(app.pid()));
            wayland_test::swaymsg("'[pid=" + std::to_string(app.pid()) + "] focus'");
            ASSERT_TRUE(waitForFocusedWindow(app.pid()));
        }
        ASSERT_TRUE(app.waitForLine("changed text=\"abcd\"", before)) << app.transcript();
        EXPECT_EQ(app.countLines("activate", before), 0) << app.transcript();
        EXPECT_FALSE(running.tap().isHolding(app.pid()));
    }
}

// The monitored apps changed while an app is in front: the listener follows without a switch.
TEST(WaylandKeyTap, AChangedWatchListTakesEffectOnTheAppInFront) {
    std::string error;
    auto agentKeyboard = std::shared_ptr<WaylandVirtualKeyboard>(WaylandVirtualKeyboard::connect(nullptr, &error));
    ASSERT_TRUE(agentKeyboard) << error;
    RunningTap running(agentKeyboard);
    WaylandApp app("fl-fixture-chat-gtk", {}, kGtkNative);
    ASSERT_TRUE(app.waitForLine("READY")) << app.transcript();
    ASSERT_TRUE(waitForFocusedWindow(app.pid()));
    const auto until = MonoClock::now() + 20s;
    while (running.tap().activePid() != app.pid() && MonoClock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(running.tap().activePid(), app.pid());
    EXPECT_FALSE(wayland_test::keystrokeListenerAt("/org/ferrowline/KeystrokeListener"));

    const Pid pid = app.pid();
    running.setInterestFilter([pid](Pid p) { return p == pid; });
    EXPECT_TRUE(running.tap().waitUntilListening(pid, 20s));
    EXPECT_TRUE(wayland_test::keystrokeListenerAt("/org/ferrowline/KeystrokeListener"));
    running.setInterestFilter([](Pid) { return false; });
    EXPECT_TRUE(running.tap().waitUntilListening(0, 20s));
    EXPECT_FALSE(wayland_test::keystrokeListenerAt("/org/ferrowline/KeystrokeListener"));
}

// Apps the core does not watch, and XWayland apps (the X11 tap's), never wait for the listener.
TEST(WaylandKeyTap, UnwatchedAndXWaylandAppsGetReturnAtOnce) {
    std::string error;
    auto user = WaylandVirtualKeyboard::connect(nullptr, &error, "us");
    ASSERT_TRUE(user) << error;
    auto agentKeyboard = std::shared_ptr<WaylandVirtualKeyboard>(WaylandVirtualKeyboard::connect(nullptr, &error));
    ASSERT_TRUE(agentKeyboard) << error;
    RunningTap running(agentKeyboard);

    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool monitoredApp;
    };
    for (const Case& c : {Case{"native, not watched", kGtkNative, false}, Case{"XWayland, watched", kGtkX11, true}}) {
        SCOPED_TRACE(c.name);
        WaylandApp app("fl-fixture-chat-gtk", {}, c.monitoredApp ? watched(c.environment) : c.environment);
        ASSERT_TRUE(app.waitForLine("READY")) << app.transcript();
        ASSERT_TRUE(waitForFocusedWindow(app.pid()));
        ASSERT_TRUE(user->typeText("ab"));
        ASSERT_TRUE(app.waitForLine("changed text=\"ab\"")) << app.transcript();
        ASSERT_TRUE(user->tap({*user->codeForKeysym(keysym::RETURN)}));
        EXPECT_TRUE(app.waitForLine("activate text=\"ab\"")) << app.transcript();
        EXPECT_FALSE(running.tap().waitUntilListening(app.pid(), 200ms));
        EXPECT_TRUE(running.events().empty());
    }
}

}  // namespace
}  // namespace fl::linux_port
