#pragma once

#include "linux_input_injector.h"
#include "wayland_accessibility.h"
#include "linux_input_tap.h"
#include "wayland_key_tap.h"
#include "wayland_session.h"
#include "wayland_workspace.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fl::linux_port {

// The input tap of a Wayland session: XWayland applications through the X11 tap, exactly as on
// an X11 session, and native Wayland applications through the keystroke-listener tap, which runs
// its own loop on a thread of its own. The two never call the core at the same time.
class SessionInputTap : public InputTap {
public:
    SessionInputTap(LinuxInputTap& x11, WaylandKeyTap& wayland);
    ~SessionInputTap() override;

    std::optional<TapId> createTap(InputEventMask mask, TapCallback callback) override;
    void attachToCurrentThread(TapId tap, TapLoopObserver observer) override;
    void setTapEnabled(TapId tap, bool enabled) override;
    void runCurrentThreadLoop(TapId tap) override;
    void detachFromLoop(TapId tap) override;
    void releaseTap(TapId tap) override;
    void setInterestFilter(TapId tap, TapInterestFilter filter) override;

private:
    struct Pair {
        TapId x11 = 0;
        TapId wayland = 0;
    };
    std::optional<Pair> find(TapId id);

    LinuxInputTap& x11_;
    WaylandKeyTap& wayland_;
    std::shared_ptr<std::mutex> serial_ = std::make_shared<std::mutex>();  // one core call at a time
    std::mutex mutex_;
    std::map<TapId, Pair> taps_;
};

// The injector of a Wayland session: keys for a native Wayland application go through the
// virtual keyboard (a held Return is replayed with the keys typed after it), everything else
// through XTest into XWayland as on an X11 session. Native applications take no synthetic clicks.
class SessionInputInjector : public InputInjector {
public:
    SessionInputInjector(LinuxInputInjector& x11, WaylandKeyTap& wayland, std::shared_ptr<WaylandVirtualKeyboard> keyboard);

    bool postKeyEvent(Pid pid, const SyntheticKeyEvent& event) override;
    bool postMouseEvent(Pid pid, const SyntheticMouseEvent& event) override;
    bool isKeyDown(KeyCode keyCode) override;

private:
    bool isNative(Pid pid);

    LinuxInputInjector& x11_;
    WaylandKeyTap& wayland_;
    std::shared_ptr<WaylandVirtualKeyboard> keyboard_;
    std::mutex mutex_;  // the probe's X connection and `replayed_`
    WindowSystemProbe probe_;
    std::map<Pid, bool> replayed_;  // a Return press replayed: its release was sent with it
};

// Everything the port needs for a Wayland session, made only in one: the virtual keyboard (absent
// on compositors without one: native apps then pass unheld and the log says so), both taps and
// the injector, and the workspace and accessibility ports that know native apps.
struct WaylandInput {
    WaylandInput(Executor& main, LinuxInputTap& x11Tap, LinuxInputInjector& x11Injector, LinuxWorkspace& x11Workspace,
                 LinuxAccessibility& x11Accessibility);

    std::string keyboardError;  // why there is no virtual keyboard
    std::shared_ptr<WaylandVirtualKeyboard> keyboard;
    WaylandKeyTap keyTap;
    SessionInputTap tap;
    SessionInputInjector injector;
    SessionWorkspace workspace;
    SessionAccessibility accessibility;

    // Has the running applications listed through `print` (a heading, then a line each), when
    // the input tap starts and whenever the list changed at an application switch. `isMonitored`
    // is asked with each app's name. Both are called on the tap's control thread.
    void reportCoverage(std::function<bool(const std::string& name)> isMonitored,
                        std::function<void(const std::string& line)> print);
};

}  // namespace fl::linux_port
