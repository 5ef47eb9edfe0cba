#include "linux_input_tap.h"

#include "x11_connection.h"
#include "x11_keys.h"

#include "runtime/call_deadline.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <set>
#include <thread>
#include <vector>

namespace fl::linux_port {

namespace {

// FL_INPUT_TRACE=1: one line on stderr for each press the tap holds or replays, for finding
// where a key went.
bool tracing() {
    static const bool on = [] {
        const char* v = std::getenv("FL_INPUT_TRACE");
        return v && *v && std::string_view(v) != "0";
    }();
    return on;
}

}  // namespace

struct LinuxInputTap::Tap {
    InputEventMask mask = 0;
    TapCallback callback;
    TapLoopObserver observer;
    TapInterestFilter filter;
    std::shared_ptr<InjectionLedger> ledger;
    Duration watchdogDelay{};

    std::unique_ptr<XConnection> x;
    std::mutex xMutex;  // every use of the connection
    int xiOpcode = 0;
    int wakeFd = -1;
    std::atomic<bool> detached{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> running{false};
    std::atomic<bool> disabledNoticeSent{false};
    std::thread::id loopThread;

    std::mutex cmdMutex;
    std::vector<std::function<void()>> commands;

    // Loop-thread state.
    unsigned returnKeycode = 0;
    // Space activates a focused button: held only while a submission waits on its prompt, but
    // grabbed with Return so the callback can tell.
    unsigned spaceKeycode = 0;
    unsigned gKeycode = 0;
    std::set<int> xtestDevices;
    struct Grab {
        Pid pid = 0;
        Window buttonWindow = None;
    };
    std::map<Window, Grab> grabbed;
    std::set<Window> watchedClients;  // client windows whose property changes we select
    int failedGrabRounds = 0;          // rearms in a row that could not grab a wanted window
    std::map<unsigned, int> rawSource;  // key code / button -> device of its latest raw press
    bool shortcutGrabbed = false;
    Pid activePid = 0;

    // Tells waiters about grabs.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::set<Window> grabbedSnapshot;
    bool listening = false;

    // Watchdog.
    struct Pending {
        std::uint64_t seq = 0;
        bool active = false;
        bool released = false;
        bool keyboard = true;
        Time time = CurrentTime;
        TimePoint deadline{};
    };
    std::mutex wdMutex;
    std::condition_variable wdCv;
    Pending pending;
    bool wdStop = false;
    std::thread watchdog;

    ~Tap() {
        {
            std::lock_guard lock(wdMutex);
            wdStop = true;
        }
        wdCv.notify_all();
        if (watchdog.joinable()) watchdog.join();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Runs fn with the connection: at once when no loop runs or we are its thread, else on the loop.
    void onLoop(std::function<void()> fn) {
        if (!running.load() || std::this_thread::get_id() == loopThread) {
            std::lock_guard lock(xMutex);
            fn();
            return;
        }
        {
            std::lock_guard lock(cmdMutex);
            commands.push_back(std::move(fn));
        }
        wake();
    }

    void publishState() {
        {
            std::lock_guard lock(stateMutex);
            grabbedSnapshot.clear();
            for (auto& [w, g] : grabbed) grabbedSnapshot.insert(w);
            listening = running.load() && shortcutGrabbed;
        }
        stateChanged.notify_all();
    }

    void computeKeycodes() {
        Display* d = x->display();
        returnKeycode = XKeysymToKeycode(d, keysym::RETURN);
        spaceKeycode = XKeysymToKeycode(d, keysym::SPACE);
        gKeycode = XKeysymToKeycode(d, keysym::G_LOWER);
    }

    void findXtestDevices() {
        xtestDevices.clear();
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(x->display(), XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            bool slave = info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer;
            if (slave && info[i].name && std::strstr(info[i].name, "XTEST")) xtestDevices.insert(info[i].deviceid);
        }
        if (info) XIFreeDeviceInfo(info);
    }

    // Passive grabs use the core protocol: XI2 grabs freeze and replay the same way, but this
    // server drops a replayed XI2 key instead of delivering it to the focus. The XI2 raw events
    // selected on the root still tell which device (real or XTEST) produced each press.
    // The window that takes the button grab: the client window, or the window manager's frame
    // around it when the manager already holds button 1 on the client (click-to-focus).
    bool grabWindow(Window w, Window& buttonWindow) {
        Display* d = x->display();
        int keyErr = x->trapErrors([&] {
            XGrabKey(d, static_cast<int>(returnKeycode), AnyModifier, w, False, GrabModeAsync, GrabModeSync);
        });
        if (keyErr) return false;
        if (spaceKeycode != 0) {
            // Not fatal: without it only the keyboard activation of a button during a prompt goes unseen.
            x->trapErrors([&] {
                XGrabKey(d, static_cast<int>(spaceKeycode), AnyModifier, w, False, GrabModeAsync, GrabModeSync);
            });
        }
        for (Window target = w; target != None && target != x->root();) {
            // Exact modifier sets rather than AnyModifier, which would collide with the window
            // manager's own click grabs; the plain click and its lock variants must all hold.
            int err = x->trapErrors([&] {
                for (auto m : withLockVariants(0))
                    XGrabButton(d, Button1, m, target, False, ButtonPressMask | ButtonReleaseMask, GrabModeSync,
                                GrabModeAsync, None, None);
            });
            if (!err) {
                for (auto base : {xmask::SHIFT, xmask::CONTROL, xmask::MOD1, xmask::MOD4})
                    for (auto m : withLockVariants(base))
                        x->trapErrors([&] {
                            XGrabButton(d, Button1, m, target, False, ButtonPressMask | ButtonReleaseMask,
                                        GrabModeSync, GrabModeAsync, None, None);
                        });
                buttonWindow = target;
                return true;
            }
            x->trapErrors([&] {
                for (auto m : withLockVariants(0)) XUngrabButton(d, Button1, m, target);
            });
            Window root = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, target, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            target = parent;
        }
        buttonWindow = None;
        return true;  // Return is held; clicks on this window pass unseen
    }

    void ungrabWindow(Window w, Window buttonWindow) {
        Display* d = x->display();
        x->trapErrors([&] {
            XUngrabKey(d, static_cast<int>(returnKeycode), AnyModifier, w);
            if (spaceKeycode != 0) XUngrabKey(d, static_cast<int>(spaceKeycode), AnyModifier, w);
            if (buttonWindow == None) return;
            for (auto base : {0u, xmask::SHIFT, xmask::CONTROL, xmask::MOD1, xmask::MOD4})
                for (auto m : withLockVariants(base)) XUngrabButton(d, Button1, m, buttonWindow);
        });
    }

    void grabShortcut() {
        Display* d = x->display();
        int err = x->trapErrors([&] {
            for (auto m : withLockVariants(SHORTCUT_MODIFIERS))
                XGrabKey(d, static_cast<int>(gKeycode), m, x->root(), False, GrabModeAsync, GrabModeSync);
        });
        shortcutGrabbed = err == 0;
        if (!shortcutGrabbed) ungrabShortcut();
    }

    void ungrabShortcut() {
        x->trapErrors([&] {
            for (auto m : withLockVariants(SHORTCUT_MODIFIERS))
                XUngrabKey(x->display(), static_cast<int>(gKeycode), m, x->root());
        });
        shortcutGrabbed = false;
    }

    void ungrabAll() {
        for (auto& [w, g] : grabbed) ungrabWindow(w, g.buttonWindow);
        grabbed.clear();
        if (shortcutGrabbed) ungrabShortcut();
        for (Window w : watchedClients) x->trapErrors([&] { XSelectInput(x->display(), w, NoEventMask); });
        watchedClients.clear();
        failedGrabRounds = 0;
        publishState();
    }

    // Brings the grabs in line with the client list and the interest filter.
    void rearm() {
        if (!enabled.load() || x->isBroken()) return;
        if (!shortcutGrabbed) grabShortcut();
        auto active = x->activeWindow();
        activePid = x->pidOfWindow(active).value_or(0);
        std::map<Pid, bool> interest;
        std::map<Window, Pid> wanted;
        const std::vector<Window> clients = x->clientList();
        watchClients(clients);
        for (Window w : clients) {
            auto pid = x->pidOfWindow(w);
            if (!pid) continue;
            auto it = interest.find(*pid);
            // Without a filter no application is of interest: only the shortcut is grabbed.
            if (it == interest.end()) it = interest.emplace(*pid, filter && filter(*pid)).first;
            if (it->second) wanted.emplace(w, *pid);
        }
        for (auto it = grabbed.begin(); it != grabbed.end();) {
            if (!wanted.count(it->first)) {
                ungrabWindow(it->first, it->second.buttonWindow);
                it = grabbed.erase(it);
            } else {
                ++it;
            }
        }
        bool allGrabbed = true;
        for (auto& [w, pid] : wanted) {
            if (grabbed.count(w)) continue;
            Window buttonWindow = None;
            if (grabWindow(w, buttonWindow))
                grabbed.emplace(w, Grab{pid, buttonWindow});
            else
                allGrabbed = false;
        }
        failedGrabRounds = allGrabbed ? 0 : failedGrabRounds + 1;
        publishState();
    }

    // The window manager lists a new window in _NET_CLIENT_LIST before it marks it managed
    // (WM_STATE), and the application behind a window is only known once it is managed: a window
    // looked at too early is looked at again when its WM_STATE arrives, or it would stay ungrabbed
    // until the next activation.
    void watchClients(const std::vector<Window>& clients) {
        std::set<Window> now(clients.begin(), clients.end());
        for (Window w : now) {
            if (watchedClients.count(w)) continue;
            x->trapErrors([&] { XSelectInput(x->display(), w, PropertyChangeMask); });
        }
        watchedClients = std::move(now);
    }

    // Another client may hold Return on a window for a moment (a grab of its own, a hotkey tool):
    // the grab is tried again after a pause growing to 2 s, rather than at the next activation.
    int grabRetryMillis() const {
        if (failedGrabRounds == 0) return -1;
        return std::min(2000, 100 << std::min(failedGrabRounds - 1, 5));
    }

    // The server also announces a mapping change whenever input switches to a device with another
    // keymap (the XTEST keyboard after the real one, and back), which happens all day. Dropping the
    // grabs each time would let a Return through while they are gone: they are only moved when
    // the keys' codes really changed.
    void regrabAfterKeymapChange() {
        const unsigned oldReturn = returnKeycode;
        const unsigned oldSpace = spaceKeycode;
        const unsigned oldG = gKeycode;
        computeKeycodes();
        if (returnKeycode == oldReturn && spaceKeycode == oldSpace && gKeycode == oldG) return;
        const unsigned newReturn = returnKeycode;
        const unsigned newSpace = spaceKeycode;
        const unsigned newG = gKeycode;
        returnKeycode = oldReturn;
        spaceKeycode = oldSpace;
        gKeycode = oldG;
        for (auto& [w, g] : grabbed) ungrabWindow(w, g.buttonWindow);
        grabbed.clear();
        if (shortcutGrabbed) ungrabShortcut();
        returnKeycode = newReturn;
        spaceKeycode = newSpace;
        gKeycode = newG;
        rearm();
    }

    void allow(bool keyboard, bool replay, Time time) {
        int mode = keyboard ? (replay ? ReplayKeyboard : AsyncKeyboard) : (replay ? ReplayPointer : AsyncPointer);
        XAllowEvents(x->display(), mode, time);
        XFlush(x->display());
    }

    Pid pidForGrabWindow(Window w) {
        auto it = grabbed.find(w);
        if (it != grabbed.end()) return it->second.pid;
        for (auto& [client, g] : grabbed)
            if (g.buttonWindow == w) return g.pid;
        return x->pidOfWindow(w).value_or(0);
    }

    void runWatchdog() {
        std::unique_lock lock(wdMutex);
        while (!wdStop) {
            if (!pending.active || pending.released) {
                wdCv.wait(lock);
                continue;
            }
            if (wdCv.wait_until(lock, pending.deadline) != std::cv_status::timeout) continue;
            if (!pending.active || pending.released || MonoClock::now() < pending.deadline) continue;
            auto seq = pending.seq;
            lock.unlock();
            {
                std::lock_guard xl(xMutex);
                std::lock_guard again(wdMutex);
                if (pending.active && !pending.released && pending.seq == seq && !x->isBroken()) {
                    allow(pending.keyboard, true, pending.time);
                    pending.released = true;
                }
            }
            lock.lock();
        }
    }

    void notice(InputEventType type) {
        InputEvent ev;
        ev.type = type;
        if (callback) callback(ev);
    }

    // Handles one frozen press (core KeyPress or ButtonPress); called with xMutex held (released
    // around the callback). Returns a notice to deliver after the batch, if any.
    std::optional<InputEventType> handlePress(std::unique_lock<std::mutex>& xl, const XEvent& xe, bool& announced) {
        const bool isKey = xe.type == KeyPress;
        const unsigned detail = isKey ? xe.xkey.keycode : xe.xbutton.button;
        const Time time = isKey ? xe.xkey.time : xe.xbutton.time;
        const Window window = isKey ? xe.xkey.window : xe.xbutton.window;
        const auto state = static_cast<std::uint32_t>(isKey ? xe.xkey.state : xe.xbutton.state);

        auto src = rawSource.find(detail + (isKey ? 0u : 0x10000u));
        const bool fromXtest = src != rawSource.end() && xtestDevices.count(src->second);
        if (fromXtest && ledger->consume(isKey ? InjectedKind::key : InjectedKind::button, detail, true, MonoClock::now())) {
            if (tracing()) std::fprintf(stderr, "[tap] t=%lu replay ours %u window=0x%lx\n", time, detail, window);
            allow(isKey, true, time);
            return std::nullopt;
        }
        if (tracing())
            std::fprintf(stderr, "[tap] t=%lu press %u window=0x%lx xtest=%d\n", time, detail, window, fromXtest ? 1 : 0);

        InputEvent ev;
        if (isKey) {
            KeySym sym = XkbKeycodeToKeysym(x->display(), static_cast<KeyCode>(detail), 0, 0);
            ev.type = InputEventType::keyDown;
            ev.keyCode = virtualKeyForKeysym(static_cast<std::uint32_t>(sym)).value_or(0xFFFF);
            ev.flags = flagsForModifierState(state, sym == keysym::KP_ENTER);
            ev.targetPid = window == x->root() ? activePid : pidForGrabWindow(window);
        } else {
            ev.type = InputEventType::leftMouseDown;
            ev.flags = flagsForModifierState(state, false);
            ev.location = Point{static_cast<double>(xe.xbutton.x_root), static_cast<double>(xe.xbutton.y_root)};
            ev.targetPid = pidForGrabWindow(window);
        }

        if (!enabled.load() || !(mask & eventMaskBit(ev.type))) {
            allow(isKey, true, time);
            return std::nullopt;
        }

        {
            std::lock_guard wl(wdMutex);
            pending.seq++;
            pending.active = true;
            pending.released = false;
            pending.keyboard = isKey;
            pending.time = time;
            pending.deadline = MonoClock::now() + watchdogDelay;
        }
        wdCv.notify_all();

        xl.unlock();
        if (!announced && observer) {
            observer(TapLoopActivity::afterWaiting);
            announced = true;
        }
        TapVerdict verdict = TapVerdict::pass;
        {
            // What the callback asks of slower services gives up in time to leave it room for a
            // verdict: one that outlives the watchdog has lost the event.
            CallDeadline answerBy(MonoClock::now() + watchdogDelay * 6 / 10);
            verdict = callback(ev);
        }
        xl.lock();

        bool late = false;
        {
            std::lock_guard wl(wdMutex);
            late = pending.released;
            pending.active = false;
        }
        if (late) {
            // The event already went through; like a system tap that was too slow, switch off.
            enabled = false;
            ungrabAll();
            return InputEventType::tapDisabledByTimeout;
        }
        if (tracing()) std::fprintf(stderr, "[tap] t=%lu %s %u\n", time, verdict == TapVerdict::pass ? "pass" : "hold", detail);
        allow(isKey, verdict == TapVerdict::pass, time);
        return std::nullopt;
    }

    // Drains the connection's queue. Returns a notice to deliver, if any.
    std::optional<InputEventType> drain() {
        std::unique_lock xl(xMutex);
        Display* d = x->display();
        bool announced = false;
        bool needRearm = false;
        std::optional<InputEventType> notice;
        Atom activeAtom = x->atom("_NET_ACTIVE_WINDOW");
        Atom clientsAtom = x->atom("_NET_CLIENT_LIST");
        Atom wmStateAtom = x->atom("WM_STATE");
        while (!x->isBroken() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == PropertyNotify) {
                const Atom a = ev.xproperty.atom;
                if (a == activeAtom || a == clientsAtom || (a == wmStateAtom && ev.xproperty.window != x->root()))
                    needRearm = true;
            } else if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.xmapping.request != MappingPointer) {
                    regrabAfterKeymapChange();
                    needRearm = false;
                }
            } else if (ev.type == KeyPress || ev.type == ButtonPress) {
                if (auto n = handlePress(xl, ev, announced)) notice = n;
            } else if (ev.type == KeyRelease || ev.type == ButtonRelease) {
                const bool isKey = ev.type == KeyRelease;
                const unsigned detail = isKey ? ev.xkey.keycode : ev.xbutton.button;
                ledger->consume(isKey ? InjectedKind::key : InjectedKind::button, detail, false, MonoClock::now());
            } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode && XGetEventData(d, &ev.xcookie)) {
                if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawButtonPress) {
                    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                    const unsigned offset = ev.xcookie.evtype == XI_RawKeyPress ? 0u : 0x10000u;
                    rawSource[static_cast<unsigned>(raw->detail) + offset] = raw->sourceid;
                } else if (ev.xcookie.evtype == XI_HierarchyChanged) {
                    findXtestDevices();
                }
                XFreeEventData(d, &ev.xcookie);
            }
        }
        if (needRearm && !x->isBroken()) rearm();
        if (x->isBroken()) notice = InputEventType::tapDisabledByUserInput;
        return notice;
    }

    void runLoop() {
        loopThread = std::this_thread::get_id();
        running = true;
        {
            std::lock_guard xl(xMutex);
            rearm();
        }
        publishState();
        if (observer) observer(TapLoopActivity::entry);
        const int xfd = ConnectionNumber(x->display());
        bool dead = false;
        while (!detached.load()) {
            std::vector<std::function<void()>> todo;
            {
                std::lock_guard lock(cmdMutex);
                todo.swap(commands);
            }
            for (auto& fn : todo) {
                std::lock_guard xl(xMutex);
                fn();
            }
            if (!dead) {
                std::optional<InputEventType> n = drain();
                if (n) {
                    if (*n == InputEventType::tapDisabledByUserInput) dead = true;
                    if (!disabledNoticeSent.exchange(true)) notice(*n);
                    continue;
                }
            }
            if (!dead) {
                // Replies read since the drain (a rearm's round trips) may have brought events
                // into Xlib's queue: the socket will not wake us for those, and a frozen Return
                // among them would hold the keyboard until something else happens.
                std::lock_guard xl(xMutex);
                if (!x->isBroken() && XEventsQueued(x->display(), QueuedAlready) > 0) continue;
            }
            if (observer) observer(TapLoopActivity::beforeWaiting);
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {dead ? -1 : xfd, POLLIN, 0}};
            const int retry = dead ? -1 : grabRetryMillis();
            if (::poll(fds, 2, retry) == 0 && retry >= 0) {
                std::lock_guard xl(xMutex);
                rearm();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
            }
            if (!dead && (fds[1].revents & (POLLHUP | POLLERR))) {
                std::lock_guard xl(xMutex);
                XPending(x->display());  // runs Xlib's I/O error path, which marks the connection broken
            }
        }
        {
            std::lock_guard xl(xMutex);
            if (!x->isBroken()) {
                ungrabAll();
                XFlush(x->display());
            }
        }
        running = false;
        publishState();
        if (observer) observer(TapLoopActivity::exit);
    }
};

LinuxInputTap::LinuxInputTap(std::shared_ptr<InjectionLedger> ledger, LinuxInputTapOptions options)
    : ledger_(std::move(ledger)), options_(std::move(options)) {}

LinuxInputTap::~LinuxInputTap() {
    std::map<TapId, std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(mutex_);
        taps.swap(taps_);
    }
    for (auto& [id, tap] : taps) {
        tap->detached = true;
        tap->wake();
    }
}

std::shared_ptr<LinuxInputTap::Tap> LinuxInputTap::find(TapId id) {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(id);
    return it == taps_.end() ? nullptr : it->second;
}

std::optional<TapId> LinuxInputTap::createTap(InputEventMask mask, TapCallback callback) {
    auto x = XConnection::open(options_.displayName.empty() ? nullptr : options_.displayName.c_str());
    if (!x) return std::nullopt;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(x->display(), "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 2;
    if (XIQueryVersion(x->display(), &major, &minor) != Success) return std::nullopt;

    auto tap = std::make_shared<Tap>();
    tap->mask = mask;
    tap->callback = std::move(callback);
    tap->ledger = ledger_;
    tap->watchdogDelay = options_.watchdogDelay;
    tap->xiOpcode = opcode;
    tap->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tap->x = std::move(x);
    tap->computeKeycodes();
    tap->findXtestDevices();
    XSelectInput(tap->x->display(), tap->x->root(), PropertyChangeMask);
    unsigned char hierarchyBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchyBits, XI_HierarchyChanged);
    unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(rawBits, XI_RawKeyPress);
    XISetMask(rawBits, XI_RawButtonPress);
    XIEventMask masks[2] = {{XIAllDevices, static_cast<int>(sizeof hierarchyBits), hierarchyBits},
                            {XIAllMasterDevices, static_cast<int>(sizeof rawBits), rawBits}};
    XISelectEvents(tap->x->display(), tap->x->root(), masks, 2);
    XFlush(tap->x->display());
    Tap* raw = tap.get();
    tap->watchdog = std::thread([raw] { raw->runWatchdog(); });

    std::lock_guard lock(mutex_);
    TapId id = nextId_++;
    taps_.emplace(id, std::move(tap));
    return id;
}

void LinuxInputTap::attachToCurrentThread(TapId id, TapLoopObserver observer) {
    if (auto tap = find(id)) {
        tap->observer = std::move(observer);
        tap->loopThread = std::this_thread::get_id();
    }
}

void LinuxInputTap::setTapEnabled(TapId id, bool enabled) {
    auto tap = find(id);
    if (!tap) return;
    tap->onLoop([t = tap.get(), enabled] {
        if (t->x->isBroken()) return;
        t->enabled = enabled;
        if (enabled) {
            t->disabledNoticeSent = false;
            if (t->running) t->rearm();
        } else {
            t->ungrabAll();
        }
    });
}

void LinuxInputTap::runCurrentThreadLoop(TapId id) {
    if (auto tap = find(id)) tap->runLoop();
}

void LinuxInputTap::detachFromLoop(TapId id) {
    if (auto tap = find(id)) {
        tap->detached = true;
        tap->wake();
    }
}

void LinuxInputTap::releaseTap(TapId id) {
    std::shared_ptr<Tap> tap;
    {
        std::lock_guard lock(mutex_);
        auto it = taps_.find(id);
        if (it == taps_.end()) return;
        tap = std::move(it->second);
        taps_.erase(it);
    }
    tap->detached = true;
    tap->wake();
    if (!tap->running.load() && !tap->x->isBroken()) {
        std::lock_guard xl(tap->xMutex);
        tap->ungrabAll();
        XFlush(tap->x->display());
    }
}

void LinuxInputTap::setInterestFilter(TapId id, TapInterestFilter filter) {
    auto tap = find(id);
    if (!tap) return;
    tap->onLoop([t = tap.get(), filter = std::move(filter)]() mutable {
        t->filter = std::move(filter);
        if (t->running) t->rearm();
    });
}

bool LinuxInputTap::waitUntilGrabbed(TapId id, unsigned long window, Duration limit) {
    auto tap = find(id);
    if (!tap) return false;
    std::unique_lock lock(tap->stateMutex);
    return tap->stateChanged.wait_for(lock, limit, [&] { return tap->grabbedSnapshot.count(window) > 0; });
}

bool LinuxInputTap::waitUntilListening(TapId id, Duration limit) {
    auto tap = find(id);
    if (!tap) return false;
    std::unique_lock lock(tap->stateMutex);
    return tap->stateChanged.wait_for(lock, limit, [&] { return tap->listening; });
}

}  // namespace fl::linux_port
