#include "linux_input_injector.h"

#include "x11_connection.h"
#include "x11_keys.h"

#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace fl::linux_port {

LinuxInputInjector::LinuxInputInjector(std::shared_ptr<InjectionLedger> ledger, LinuxInputInjectorOptions options)
    : ledger_(std::move(ledger)), options_(std::move(options)) {
    x_ = XConnection::open(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
}

LinuxInputInjector::~LinuxInputInjector() = default;

unsigned LinuxInputInjector::keycodeFor(unsigned long sym) { return XKeysymToKeycode(x_->display(), sym); }

bool LinuxInputInjector::activate(Pid pid) {
    auto w = x_->windowOfPid(pid);
    if (!w) return false;
    // Active in the window manager's eyes is not enough: a key made while the focus is still on
    // its way (the manager moves it after it marks the window active) goes to whatever holds the
    // focus for that moment, and the application sees only the release.
    if (x_->activeWindow() == *w && x_->focusWithin(*w)) return true;
    if (x_->activeWindow() != *w) x_->requestActivation(*w);
    // The window manager answers by updating _NET_ACTIVE_WINDOW and moving the focus; wait for
    // both, bounded.
    XSelectInput(x_->display(), x_->root(), PropertyChangeMask);
    const auto deadline = MonoClock::now() + options_.activationWait;
    while (MonoClock::now() < deadline) {
        if (x_->activeWindow() == *w && x_->focusWithin(*w)) break;
        XEvent ev;
        if (XCheckTypedWindowEvent(x_->display(), x_->root(), PropertyNotify, &ev)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XSelectInput(x_->display(), x_->root(), NoEventMask);
    return true;
}

bool LinuxInputInjector::postKeyEvent(Pid pid, const SyntheticKeyEvent& event) {
    return post(pid, event.keyCode, event.flags, event.keyDown, !event.keyDown);
}

bool LinuxInputInjector::postKeyStroke(Pid pid, KeyCode keyCode, ModifierFlags flags, std::int64_t) {
    return post(pid, keyCode, flags, true, true);
}

bool LinuxInputInjector::post(Pid pid, KeyCode keyCode, ModifierFlags flags, bool press, bool release) {
    std::lock_guard lock(mutex_);
    if (!x_ || x_->isBroken()) return false;
    auto sym = keysymForVirtualKey(keyCode);
    if (!sym) return false;
    unsigned key = keycodeFor(*sym);
    if (key == 0) return false;
    // Only a press looks for and activates the target. A release must follow its press at once and
    // whatever became of the window: until it is processed the key counts as down for the whole
    // keyboard, and the server drops any press of that key meanwhile, the user's included (their
    // next Return reaches neither the tap nor the application). A stroke goes out as one batch.
    if (press && !activate(pid)) return false;
    Display* d = x_->display();
    auto mods = modifierKeysymsForKey(keyCode, flags);
    const auto expiry = MonoClock::now() + options_.ledgerLifetime;
    static const bool tracing = [] {
        const char* v = std::getenv("FL_INPUT_TRACE");
        return v && *v && std::string_view(v) != "0";
    }();
    if (tracing) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        std::fprintf(stderr, "[inject] %s%s %u focus=0x%lx active=0x%lx\n", press ? "press" : "",
                     release ? "release" : "", key, focus, x_->activeWindow());
    }
    int err = x_->trapErrors([&] {
        if (press) {
            for (auto m : mods) XTestFakeKeyEvent(d, keycodeFor(m), True, CurrentTime);
            ledger_->note(InjectedKind::key, key, true, expiry);
            XTestFakeKeyEvent(d, key, True, CurrentTime);
        }
        if (release) {
            ledger_->note(InjectedKind::key, key, false, expiry);
            XTestFakeKeyEvent(d, key, False, CurrentTime);
            for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(d, keycodeFor(*it), False, CurrentTime);
        }
    });
    return err == 0;
}

bool LinuxInputInjector::isKeyDown(KeyCode keyCode) {
    std::lock_guard lock(mutex_);
    if (!x_ || x_->isBroken()) return false;
    auto sym = keysymForVirtualKey(keyCode);
    if (!sym) return false;
    const unsigned key = keycodeFor(*sym);
    if (key == 0 || key > 255) return false;
    // The core keyboard's state: down on any device, the user's keyboard included.
    char keys[32] = {};
    bool down = false;
    x_->trapErrors([&] {
        XQueryKeymap(x_->display(), keys);
        down = (keys[key / 8] >> (key % 8)) & 1;
    });
    return down;
}

bool LinuxInputInjector::postMouseEvent(Pid pid, const SyntheticMouseEvent& event) {
    std::lock_guard lock(mutex_);
    if (!x_ || x_->isBroken()) return false;
    const bool down = event.type == InputEventType::leftMouseDown;
    if (!down && event.type != InputEventType::leftMouseUp) return false;
    if (down && !activate(pid)) return false;
    Display* d = x_->display();
    const auto expiry = MonoClock::now() + options_.ledgerLifetime;
    int err = x_->trapErrors([&] {
        XTestFakeMotionEvent(d, -1, static_cast<int>(event.location.x), static_cast<int>(event.location.y), CurrentTime);
        ledger_->note(InjectedKind::button, 1, down, expiry);
        XTestFakeButtonEvent(d, 1, down ? True : False, CurrentTime);
    });
    return err == 0;
}

}  // namespace fl::linux_port
