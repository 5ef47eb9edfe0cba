#include "linux_input_tap.h"

#include "x11_connection.h"
#include "x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace fl::linux_port {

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
    unsigned gKeycode = 0;
    std::set<int> xtestDevices;
    std::map<Window, Pid> grabbed;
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
        int deviceId = 0;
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
            for (auto& [w, pid] : grabbed) grabbedSnapshot.insert(w);
            listening = running.load() && shortcutGrabbed;
        }
        stateChanged.notify_all();
    }

    void computeKeycodes() {
        Display* d = x->display();
        returnKeycode = XKeysymToKeycode(d, keysym::RETURN);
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

    static XIEventMask eventMask(unsigned char* bits, std::size_t len, std::initializer_list<int> types) {
        std::memset(bits, 0, len);
        for (int t : types) XISetMask(bits, t);
        XIEventMask m{};
        m.deviceid = XIAllMasterDevices;
        m.mask_len = static_cast<int>(len);
        m.mask = bits;
        return m;
    }

    bool grabWindow(Window w) {
        Display* d = x->display();
        unsigned char keyBits[XIMaskLen(XI_LASTEVENT)];
        unsigned char btnBits[XIMaskLen(XI_LASTEVENT)];
        XIEventMask km = eventMask(keyBits, sizeof keyBits, {XI_KeyPress, XI_KeyRelease});
        XIEventMask bm = eventMask(btnBits, sizeof btnBits, {XI_ButtonPress, XI_ButtonRelease});
        XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
        int failedKeys = 0, failedButtons = 0;
        int err = x->trapErrors([&] {
            failedKeys = XIGrabKeycode(d, XIAllMasterDevices, static_cast<int>(returnKeycode), w, XIGrabModeSync,
                                       XIGrabModeAsync, False, &km, 1, &any);
            XIGrabModifiers anyB{static_cast<int>(XIAnyModifier), 0};
            failedButtons = XIGrabButton(d, XIAllMasterDevices, 1, w, None, XIGrabModeSync, XIGrabModeAsync, False,
                                         &bm, 1, &anyB);
        });
        return err == 0 && failedKeys == 0 && failedButtons == 0;
    }

    void ungrabWindow(Window w) {
        Display* d = x->display();
        XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
        x->trapErrors([&] {
            XIUngrabKeycode(d, XIAllMasterDevices, static_cast<int>(returnKeycode), w, 1, &any);
            XIUngrabButton(d, XIAllMasterDevices, 1, w, 1, &any);
        });
    }

    void grabShortcut() {
        Display* d = x->display();
        unsigned char bits[XIMaskLen(XI_LASTEVENT)];
        XIEventMask km = eventMask(bits, sizeof bits, {XI_KeyPress, XI_KeyRelease});
        std::vector<XIGrabModifiers> mods;
        for (auto m : withLockVariants(SHORTCUT_MODIFIERS)) mods.push_back({static_cast<int>(m), 0});
        int failed = 0;
        int err = x->trapErrors([&] {
            failed = XIGrabKeycode(d, XIAllMasterDevices, static_cast<int>(gKeycode), x->root(), XIGrabModeSync,
                                   XIGrabModeAsync, False, &km, static_cast<int>(mods.size()), mods.data());
        });
        shortcutGrabbed = err == 0 && failed == 0;
    }

    void ungrabShortcut() {
        std::vector<XIGrabModifiers> mods;
        for (auto m : withLockVariants(SHORTCUT_MODIFIERS)) mods.push_back({static_cast<int>(m), 0});
        x->trapErrors([&] {
            XIUngrabKeycode(x->display(), XIAllMasterDevices, static_cast<int>(gKeycode), x->root(),
                            static_cast<int>(mods.size()), mods.data());
        });
        shortcutGrabbed = false;
    }

    void ungrabAll() {
        for (auto& [w, pid] : grabbed) ungrabWindow(w);
        grabbed.clear();
        if (shortcutGrabbed) ungrabShortcut();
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
        for (Window w : x->clientList()) {
            auto pid = x->pidOfWindow(w);
            if (!pid) continue;
            auto it = interest.find(*pid);
            // Without a filter no application is of interest: only the shortcut is grabbed.
            if (it == interest.end()) it = interest.emplace(*pid, filter && filter(*pid)).first;
            if (it->second) wanted.emplace(w, *pid);
        }
        for (auto it = grabbed.begin(); it != grabbed.end();) {
            if (!wanted.count(it->first)) {
                ungrabWindow(it->first);
                it = grabbed.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [w, pid] : wanted) {
            if (grabbed.count(w)) continue;
            if (grabWindow(w)) grabbed.emplace(w, pid);
        }
        publishState();
    }

    void regrabAfterKeymapChange() {
        for (auto& [w, pid] : grabbed) ungrabWindow(w);
        grabbed.clear();
        if (shortcutGrabbed) ungrabShortcut();
        computeKeycodes();
        rearm();
    }

    void allow(int deviceId, int mode, Time time) {
        XIAllowEvents(x->display(), deviceId, mode, time);
        XFlush(x->display());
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
                    allow(pending.deviceId, XIReplayDevice, pending.time);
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

    // Handles one frozen press; called with xMutex held (released around the callback).
    // Returns a notice to deliver after the batch, if any.
    std::optional<InputEventType> handlePress(std::unique_lock<std::mutex>& xl, XIDeviceEvent* de, bool& announced) {
        const bool isKey = de->evtype == XI_KeyPress;
        const unsigned detail = static_cast<unsigned>(de->detail);

        if (xtestDevices.count(de->sourceid) &&
            ledger->consume(isKey ? InjectedKind::key : InjectedKind::button, detail, true, MonoClock::now())) {
            allow(de->deviceid, XIReplayDevice, de->time);
            return std::nullopt;
        }

        InputEvent ev;
        const auto state = static_cast<std::uint32_t>(de->mods.effective);
        if (isKey) {
            KeySym sym = XkbKeycodeToKeysym(x->display(), static_cast<KeyCode>(detail), 0, 0);
            ev.type = InputEventType::keyDown;
            ev.keyCode = virtualKeyForKeysym(static_cast<std::uint32_t>(sym)).value_or(0xFFFF);
            ev.flags = flagsForModifierState(state, sym == keysym::KP_ENTER);
            auto it = grabbed.find(de->event);
            ev.targetPid = it != grabbed.end() ? it->second : activePid;
        } else {
            ev.type = InputEventType::leftMouseDown;
            ev.flags = flagsForModifierState(state, false);
            ev.location = Point{de->root_x, de->root_y};
            auto it = grabbed.find(de->event);
            ev.targetPid = it != grabbed.end() ? it->second : x->pidOfWindow(de->event).value_or(0);
        }

        if (!enabled.load() || !(mask & eventMaskBit(ev.type))) {
            allow(de->deviceid, XIReplayDevice, de->time);
            return std::nullopt;
        }

        {
            std::lock_guard wl(wdMutex);
            pending.seq++;
            pending.active = true;
            pending.released = false;
            pending.deviceId = de->deviceid;
            pending.time = de->time;
            pending.deadline = MonoClock::now() + watchdogDelay;
        }
        wdCv.notify_all();

        const int deviceId = de->deviceid;
        const Time time = de->time;
        xl.unlock();
        if (!announced && observer) {
            observer(TapLoopActivity::afterWaiting);
            announced = true;
        }
        TapVerdict verdict = callback(ev);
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
        if (verdict == TapVerdict::swallow) {
            allow(deviceId, XIAsyncDevice, time);
        } else {
            allow(deviceId, XIReplayDevice, time);
        }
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
        while (!x->isBroken() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == PropertyNotify) {
                if (ev.xproperty.atom == activeAtom || ev.xproperty.atom == clientsAtom) needRearm = true;
            } else if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                if (ev.xmapping.request != MappingPointer) {
                    regrabAfterKeymapChange();
                    needRearm = false;
                }
            } else if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode && XGetEventData(d, &ev.xcookie)) {
                auto* de = static_cast<XIDeviceEvent*>(ev.xcookie.data);
                if (ev.xcookie.evtype == XI_KeyPress || ev.xcookie.evtype == XI_ButtonPress) {
                    if (auto n = handlePress(xl, de, announced)) notice = n;
                } else if (ev.xcookie.evtype == XI_KeyRelease || ev.xcookie.evtype == XI_ButtonRelease) {
                    if (xtestDevices.count(de->sourceid))
                        ledger->consume(ev.xcookie.evtype == XI_KeyRelease ? InjectedKind::key : InjectedKind::button,
                                        static_cast<unsigned>(de->detail), false, MonoClock::now());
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
            if (observer) observer(TapLoopActivity::beforeWaiting);
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {dead ? -1 : xfd, POLLIN, 0}};
            ::poll(fds, 2, -1);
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
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask hm{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(tap->x->display(), tap->x->root(), &hm, 1);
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
