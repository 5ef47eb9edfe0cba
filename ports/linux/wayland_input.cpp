/*
 * Joins the X11 and native Wayland paths of a Wayland session. SessionInputTap creates every tap
 * in both the X11 tap and the keystroke-listener tap, keeps them as a pair under the X11 id, and
 * wraps callbacks and filters in one shared mutex. Its loop runs the Wayland loop on an extra
 * thread while the X11 loop blocks the caller. SessionInputInjector routes each key by the
 * target's window system and replays held Returns through the key tap. WaylandInput builds these
 * in member order and installs the coverage log.
 */
#include "wayland_input.h"

#include "x11_keys.h"

#include <unistd.h>

namespace fl::linux_port {

namespace {

// The error text is written into `error`, and the result is shared by the key tap and the
// injector.
std::shared_ptr<WaylandVirtualKeyboard> connectKeyboard(std::string& error) {
    return std::shared_ptr<WaylandVirtualKeyboard>(WaylandVirtualKeyboard::connect(nullptr, &error));
}

}  // namespace

// ---- tap -------------------------------------------------------------------------------------

SessionInputTap::SessionInputTap(LinuxInputTap& x11, WaylandKeyTap& wayland) : x11_(x11), wayland_(wayland) {}

SessionInputTap::~SessionInputTap() = default;

// Returns a copy of the pair, so callers use the ids without holding mutex_.
std::optional<SessionInputTap::Pair> SessionInputTap::find(TapId id) {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(id);
    if (it == taps_.end()) return std::nullopt;
    return it->second;
}

// Both sub-taps get the same wrapper, which locks the shared serial mutex, so an X11 event and a
// Wayland key never reach `callback` at once. If the Wayland tap cannot be created, the X11 tap is
// released so no half pair stays behind. The X11 id doubles as this tap's id.
std::optional<TapId> SessionInputTap::createTap(InputEventMask mask, TapCallback callback) {
    auto serial = serial_;
    TapCallback one = [serial, callback = std::move(callback)](const InputEvent& e) {
        std::lock_guard lock(*serial);
        return callback(e);
    };
    const auto x = x11_.createTap(mask, one);
    if (!x) return std::nullopt;
    const auto w = wayland_.createTap(mask, one);
    if (!w) {
        x11_.releaseTap(*x);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    taps_[*x] = Pair{*x, *w};
    return *x;
}

// Only the X11 tap is attached here; the Wayland tap attaches on its own thread in
// runCurrentThreadLoop.
void SessionInputTap::attachToCurrentThread(TapId id, TapLoopObserver observer) {
    if (auto p = find(id)) x11_.attachToCurrentThread(p->x11, std::move(observer));
}

void SessionInputTap::setTapEnabled(TapId id, bool enabled) {
    if (auto p = find(id)) {
        x11_.setTapEnabled(p->x11, enabled);
        wayland_.setTapEnabled(p->wayland, enabled);
    }
}

void SessionInputTap::runCurrentThreadLoop(TapId id) {
    auto p = find(id);
    if (!p) return;
    // A local reference lets the thread capture the key tap itself rather than `this`; it is
    // joined before this method returns.
    WaylandKeyTap& wayland = wayland_;
    const TapId w = p->wayland;
    std::thread waylandLoop([&wayland, w] {
        wayland.attachToCurrentThread(w, {});
        wayland.runCurrentThreadLoop(w);
    });
    x11_.runCurrentThreadLoop(p->x11);
    // The Wayland loop ends only when told, so without this detach the join below would keep
    // waiting.
    wayland_.detachFromLoop(w);
    waylandLoop.join();
}

void SessionInputTap::detachFromLoop(TapId id) {
    if (auto p = find(id)) {
        x11_.detachFromLoop(p->x11);
        wayland_.detachFromLoop(p->wayland);
    }
}

void SessionInputTap::releaseTap(TapId id) {
    auto p = find(id);
    if (!p) return;
    x11_.releaseTap(p->x11);
    wayland_.releaseTap(p->wayland);
    std::lock_guard lock(mutex_);
    taps_.erase(id);
}

// An empty filter stays empty rather than becoming a wrapper around nothing, so both taps see no
// filter at all; a real one shares the serial mutex with the callbacks.
void SessionInputTap::setInterestFilter(TapId id, TapInterestFilter filter) {
    auto p = find(id);
    if (!p) return;
    auto serial = serial_;
    TapInterestFilter one;
    if (filter)
        one = [serial, filter](Pid pid) {
            std::lock_guard lock(*serial);
            return filter(pid);
        };
    x11_.setInterestFilter(p->x11, one);
    wayland_.setInterestFilter(p->wayland, one);
}

// ---- injector --------------------------------------------------------------------------------

SessionInputInjector::SessionInputInjector(LinuxInputInjector& x11, WaylandKeyTap& wayland,
                                           std::shared_ptr<WaylandVirtualKeyboard> keyboard)
    : x11_(x11), wayland_(wayland), keyboard_(std::move(keyboard)), probe_(SessionType::wayland) {}

// Only a pid the probe reports as Wayland counts as native; unknown pids take the X11 path.
bool SessionInputInjector::isNative(Pid pid) {
    std::lock_guard lock(mutex_);
    return probe_.windowSystemOf(pid) == WindowSystem::wayland;
}

// A Return press for a pid the key tap holds is replayed, with its release and the queued keys,
// and the result is kept in replayed_. The matching release then returns that result without
// sending anything. Other keys go through XTest for non-native pids, or through the virtual
// keyboard, failing if a keysym or code is missing.
bool SessionInputInjector::postKeyEvent(Pid pid, const SyntheticKeyEvent& event) {
    const bool isReturn = event.keyCode == key_code::RETURN || event.keyCode == key_code::KEYPAD_ENTER;
    if (isReturn && event.keyDown && wayland_.isHolding(pid)) {
        const bool ok = wayland_.replayHeldReturn(pid, event.flags);
        std::lock_guard lock(mutex_);
        replayed_[pid] = ok;
        return ok;
    }
    if (isReturn && !event.keyDown) {
        std::lock_guard lock(mutex_);
        if (auto it = replayed_.find(pid); it != replayed_.end()) {
            const bool ok = it->second;
            replayed_.erase(it);
            return ok;  // the release went out with the press
        }
    }
    if (!isNative(pid)) return x11_.postKeyEvent(pid, event);
    if (!keyboard_) return false;
    // To the focus, as a keyboard types: the key with its modifiers around it.
    const auto keysym = keysymForVirtualKey(event.keyCode);
    if (!keysym) return false;
    const auto code = keyboard_->codeForKeysym(*keysym);
    if (!code) return false;
    std::vector<VirtualKey> modifiers;
    for (auto m : modifierKeysymsForKey(event.keyCode, event.flags)) {
        const auto c = keyboard_->codeForKeysym(m);
        if (!c) return false;
        modifiers.push_back({*c, event.keyDown});
    }
    std::vector<VirtualKey> keys;
    // With modifiers M1 and M2, a press sends M1, M2 then the key down, and a release sends the
    // key up, then M2, then M1.
    if (event.keyDown) {
        keys = modifiers;
        keys.push_back({*code, true});
    } else {
        keys.push_back({*code, false});
        keys.insert(keys.end(), modifiers.rbegin(), modifiers.rend());
    }
    // The key tap records these as its own while its listener is registered, so they come back
    // through unheld.
    return wayland_.typeThrough(keys);
}

// Native applications take no synthetic clicks, so the post fails.
bool SessionInputInjector::postMouseEvent(Pid pid, const SyntheticMouseEvent& event) {
    if (isNative(pid)) return false;
    return x11_.postMouseEvent(pid, event);
}

bool SessionInputInjector::isKeyDown(KeyCode keyCode) { return x11_.isKeyDown(keyCode); }

// ---- assembly --------------------------------------------------------------------------------

WaylandInput::WaylandInput(Executor& main, LinuxInputTap& x11Tap, LinuxInputInjector& x11Injector,
                           LinuxWorkspace& x11Workspace, LinuxAccessibility& x11Accessibility)
    : keyboard(connectKeyboard(keyboardError)),
      keyTap(keyboard),
      tap(x11Tap, keyTap),
      injector(x11Injector, keyTap, keyboard),
      workspace(main, x11Workspace, keyTap),
      accessibility(x11Accessibility, [this]() -> std::optional<Pid> {
          // The native app counts as active only when the workspace's frontmost app is active, has
          // a non-empty name in the key tap, and is the key tap's active pid. The lambda relies on
          // workspace and keyTap being declared, and so built, before accessibility.
          auto front = workspace.frontmostApplication();
          if (front && keyTap.applicationName(front->pid) && front->isActive && front->pid == keyTap.activePid())
              return front->pid;
          return std::nullopt;
      }) {}

void WaylandInput::reportCoverage(std::function<bool(const std::string& name)> isMonitored,
                                  std::function<void(const std::string& line)> print) {
    // Shared with the reporter so that a list identical to the last one printed prints nothing.
    auto last = std::make_shared<std::string>();
    // Fixed when the reporter is installed, from whether the keyboard connected.
    const bool canReplay = keyboard != nullptr;
    const Pid self = getpid();
    keyTap.setCoverageReporter([isMonitored, print, last, canReplay, self](const std::vector<RunningAppFacts>& apps) {
        std::string lines;
        for (const auto& app : apps) {
            // Our own process is left out of the list.
            if (app.pid == self) continue;
            lines += coverageLine(app, isMonitored(app.name), coverageOf(app, canReplay)) + "\n";
        }
        if (lines == *last) return;
        *last = lines;
        print("\U0001F9ED [Coverage] Running apps on this Wayland session:");
        std::size_t start = 0;
        // Every line ends in '\n', so find never misses while start is inside the text: "a\nb\n"
        // prints "a" and then "b".
        while (start < lines.size()) {
            const std::size_t end = lines.find('\n', start);
            print(lines.substr(start, end - start));
            start = end + 1;
        }
    });
}

}  // namespace fl::linux_port
