#include "wayland_key_tap.h"

#include "runtime/call_deadline.h"
#include "wayland_session.h"
#include "x11_keys.h"

#include <gio/gio.h>

#include <signal.h>

#include <cerrno>

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace fl::linux_port {

namespace {

constexpr const char* kListenerPath = "/org/ferrowline/KeystrokeListener";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kDecPath = "/org/a11y/atspi/registry/deviceeventcontroller";
constexpr const char* kDecInterface = "org.a11y.atspi.DeviceEventController";
constexpr std::uint32_t kKeyPressed = 0;   // the registry's event types
constexpr std::uint32_t kKeyReleased = 1;

// The registry matches a listener's modifier mask exactly, so one listener per combination of
// the modifiers a user may hold or have locked: Shift, Lock, Control, Alt, NumLock, Super.
std::vector<std::uint32_t> modifierMasks() {
    const std::uint32_t bits[] = {xmask::SHIFT, xmask::LOCK, xmask::CONTROL, xmask::MOD1, xmask::MOD2, xmask::MOD4};
    std::vector<std::uint32_t> masks;
    for (std::uint32_t combo = 0; combo < (1u << 6); ++combo) {
        std::uint32_t m = 0;
        for (int i = 0; i < 6; ++i)
            if (combo & (1u << i)) m |= bits[i];
        masks.push_back(m);
    }
    return masks;
}

const char* kIntrospection =
    "<node><interface name='org.a11y.atspi.DeviceEventListener'>"
    "<method name='NotifyEvent'><arg direction='in' type='(uiuuisb)'/><arg direction='out' type='b'/></method>"
    "</interface></node>";

int timeoutMs(Duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct KeyEvent {
    std::uint32_t type = 0;
    std::uint32_t keysym = 0;
    std::uint32_t keycode = 0;  // X key code
    std::uint32_t modifiers = 0;
};

struct WaylandKeyTap::Tap {
    WaylandKeyTap* owner = nullptr;
    TapCallback callback;
    TapInterestFilter interest;
    InputEventMask mask = 0;

    std::mutex mutex;  // everything below
    std::condition_variable changed;
    bool enabled = false;
    bool detached = false;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GMainContext* controlContext = nullptr;  // while the control thread takes work
    Duration busTimeout{};

    // Hold state, shared with replays from other threads.
    Pid heldPid = 0;
    bool holding = false;
    bool swallowedReturnDown = false;  // its release is swallowed too
    TimePoint holdSince{};
    bool heldAppLeft = false;          // another app came in front during the hold
    std::optional<TimePoint> heldAppBack;  // ...and the held app came back then
    std::deque<KeyEvent> queued;
    // Keys we typed ourselves, in order, which the listener lets through untouched; an entry
    // not seen again within a moment (typed while no listener was registered) is forgotten.
    struct OwnKey {
        std::uint32_t keycode;  // X key code
        bool down;
        TimePoint at;
    };
    std::deque<OwnKey> ownKeys;
    bool canReplay = false;  // a virtual keyboard is there to give held keys back

    // Set up by the key thread before the control thread starts; then the control thread's (`active`
    // and `listeningFor` also read under `mutex`).
    GDBusConnection* bus = nullptr;
    guint objectId = 0;
    std::vector<guint> signalIds;
    std::map<std::string, Pid> pidOfSender;
    Pid active = 0;
    Pid listeningFor = 0;
    bool registered = false;
    TimePoint nextScan{};
    std::deque<TimePoint> joinScans;  // scans due after an application joined the bus
    std::unique_ptr<WindowSystemProbe> probe;
};

WaylandKeyTap::WaylandKeyTap(std::shared_ptr<WaylandVirtualKeyboard> keyboard, WaylandKeyTapOptions options)
    : keyboard_(std::move(keyboard)), options_(options) {}

WaylandKeyTap::~WaylandKeyTap() {
    std::vector<TapId> ids;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, t] : taps_) ids.push_back(id);
    }
    for (auto id : ids) {
        detachFromLoop(id);
        releaseTap(id);
    }
}

std::shared_ptr<WaylandKeyTap::Tap> WaylandKeyTap::find(TapId id) {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(id);
    return it == taps_.end() ? nullptr : it->second;
}

std::shared_ptr<WaylandKeyTap::Tap> WaylandKeyTap::current() {
    std::lock_guard lock(mutex_);
    return taps_.empty() ? nullptr : taps_.begin()->second;
}

std::optional<TapId> WaylandKeyTap::createTap(InputEventMask mask, TapCallback callback) {
    auto tap = std::make_shared<Tap>();
    tap->owner = this;
    tap->mask = mask;
    tap->callback = std::move(callback);
    std::lock_guard lock(mutex_);
    const TapId id = nextId_++;
    taps_[id] = tap;
    return id;
}

void WaylandKeyTap::attachToCurrentThread(TapId, TapLoopObserver) {}

void WaylandKeyTap::setTapEnabled(TapId id, bool enabled) {
    if (auto t = find(id)) {
        std::lock_guard lock(t->mutex);
        t->enabled = enabled;
    }
}

static void updateListener(WaylandKeyTap::Tap& t, Duration timeout);

// A new filter (the monitored apps changed) is asked again about the active app at once.
void WaylandKeyTap::setInterestFilter(TapId id, TapInterestFilter filter) {
    auto t = find(id);
    if (!t) return;
    GMainContext* control = nullptr;
    {
        std::lock_guard lock(t->mutex);
        t->interest = std::move(filter);
        if (t->controlContext) control = g_main_context_ref(t->controlContext);
    }
    if (!control) return;
    auto* held = new std::shared_ptr<Tap>(t);
    g_main_context_invoke_full(
        control, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto& tap = **static_cast<std::shared_ptr<Tap>*>(p);
            updateListener(tap, tap.busTimeout);
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::shared_ptr<Tap>*>(p); });
    g_main_context_unref(control);
}

void WaylandKeyTap::detachFromLoop(TapId id) {
    auto t = find(id);
    if (!t) return;
    std::lock_guard lock(t->mutex);
    t->detached = true;
    if (t->loop) g_main_loop_quit(t->loop);
}

void WaylandKeyTap::releaseTap(TapId id) {
    std::lock_guard lock(mutex_);
    taps_.erase(id);
}

namespace {

struct LoopScope;

void callRegistry(WaylandKeyTap::Tap& t, const char* method, GVariant* args, Duration timeout) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(t.bus, kRegistry, kDecPath, kDecInterface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(timeout), nullptr, &err);
    if (r) g_variant_unref(r);
    if (err) g_error_free(err);
}

void setRegistered(WaylandKeyTap::Tap& t, bool want, Duration timeout) {
    if (t.registered == want) return;
    for (std::uint32_t mask : modifierMasks()) {
        if (want) {
            // The event types go as a mask (1 << type), as the registry reads them, whatever
            // its introspection data says.
            callRegistry(t, "RegisterKeystrokeListener",
                         g_variant_new("(o@a(iisi)uu(bbb))", kListenerPath, g_variant_new_array(G_VARIANT_TYPE("(iisi)"), nullptr, 0),
                                       mask, (1u << kKeyPressed) | (1u << kKeyReleased), TRUE, TRUE, FALSE),
                         timeout);
        } else {
            callRegistry(t, "DeregisterKeystrokeListener",
                         g_variant_new("(o@a(iisi)uu)", kListenerPath, g_variant_new_array(G_VARIANT_TYPE("(iisi)"), nullptr, 0),
                                       mask, (1u << kKeyPressed) | (1u << kKeyReleased)),
                         timeout);
        }
    }
    t.registered = want;
}

}  // namespace

// Which application is active, and whether the listener should be registered for it.
static void updateListener(WaylandKeyTap::Tap& t, Duration timeout) {
    TapInterestFilter interest;
    {
        std::lock_guard lock(t.mutex);
        interest = t.interest;
    }
    bool want = false;
    // Without a way to give a held key back, holding one would lose it.
    if (t.canReplay && t.active > 0 && t.probe && t.probe->windowSystemOf(t.active) == WindowSystem::wayland)
        want = !interest || interest(t.active);
    setRegistered(t, want, timeout);
    std::lock_guard lock(t.mutex);
    t.listeningFor = want ? t.active : 0;
    t.changed.notify_all();
}

static Pid pidOfSender(WaylandKeyTap::Tap& t, const std::string& sender, Duration timeout) {
    if (auto it = t.pidOfSender.find(sender); it != t.pidOfSender.end()) return it->second;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout), nullptr, &err);
    Pid pid = 0;
    if (r) {
        guint32 p = 0;
        g_variant_get(r, "(u)", &p);
        pid = static_cast<Pid>(p);
        g_variant_unref(r);
    }
    if (err) g_error_free(err);
    if (t.pidOfSender.size() > 4096) t.pidOfSender.clear();  // bus names are never reused
    if (pid > 0) t.pidOfSender[sender] = pid;
    return pid;
}

// The application whose window is active, asked of every application on the bus (bounded: a
// desktop with more applications or windows than this is read in part). Used when no
// activation was seen: applications already active before the tap started, or one that
// activated while the tap was still subscribing.
static std::pair<Pid, std::string> scanActiveApplication(WaylandKeyTap::Tap& t, Duration timeout) {
    constexpr std::size_t kMaxApps = 64, kMaxWindows = 32;
    constexpr guint32 kStateActive = 1u << 1;
    auto children = [&](const char* bus, const char* path) {
        std::vector<std::pair<std::string, std::string>> out;
        GVariant* r = g_dbus_connection_call_sync(t.bus, bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr,
                                                  G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  timeoutMs(timeout), nullptr, nullptr);
        if (!r) return out;
        GVariantIter* it = nullptr;
        g_variant_get(r, "(a(so))", &it);
        const gchar* name = nullptr;
        const gchar* objectPath = nullptr;
        while (out.size() < kMaxApps && g_variant_iter_loop(it, "(&s&o)", &name, &objectPath)) out.emplace_back(name, objectPath);
        g_variant_iter_free(it);
        g_variant_unref(r);
        return out;
    };
    for (const auto& [appBus, appPath] : children(kRegistry, "/org/a11y/atspi/accessible/root")) {
        auto windows = children(appBus.c_str(), appPath.c_str());
        if (windows.size() > kMaxWindows) windows.resize(kMaxWindows);
        for (const auto& [winBus, winPath] : windows) {
            GVariant* r = g_dbus_connection_call_sync(t.bus, winBus.c_str(), winPath.c_str(), "org.a11y.atspi.Accessible",
                                                      "GetState", nullptr, G_VARIANT_TYPE("(au)"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(timeout), nullptr, nullptr);
            if (!r) continue;
            GVariantIter* it = nullptr;
            g_variant_get(r, "(au)", &it);
            guint32 first = 0;
            g_variant_iter_next(it, "u", &first);
            g_variant_iter_free(it);
            g_variant_unref(r);
            if (first & kStateActive) return {pidOfSender(t, appBus, timeout), appBus};
        }
    }
    return {0, ""};
}

// The name the application on `sender` gives itself (its accessible root's name).
static std::string applicationNameOn(WaylandKeyTap::Tap& t, const std::string& sender, Duration timeout) {
    std::string name;
    GVariant* r = g_dbus_connection_call_sync(t.bus, sender.c_str(), "/org/a11y/atspi/accessible/root",
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              timeoutMs(timeout), nullptr, nullptr);
    if (!r) return name;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(v, nullptr);
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    constexpr std::size_t kMaxName = 256;
    if (name.size() > kMaxName) name.resize(kMaxName);
    return name;
}

struct TapAccess {
    // A new active application: its name noted, the observer told.
    static void activated(WaylandKeyTap::Tap& t, Pid pid, const std::string& sender, Duration timeout) {
        WaylandKeyTap& owner = *t.owner;
        bool known;
        {
            std::lock_guard lock(owner.namesMutex_);
            known = owner.names_.count(pid) > 0;
        }
        if (!known && !sender.empty()) {
            std::string name = applicationNameOn(t, sender, timeout);
            std::lock_guard lock(owner.namesMutex_);
            if (owner.names_.size() >= 1024) owner.names_.clear();
            owner.names_[pid] = std::move(name);
        }
        std::function<void(Pid)> observer;
        {
            std::lock_guard lock(owner.namesMutex_);
            observer = owner.activationObserver_;
        }
        if (observer) observer(pid);
        report(t, timeout);
    }

    static void report(WaylandKeyTap::Tap& t, Duration timeout) {
        WaylandKeyTap& owner = *t.owner;
        std::function<void(const std::vector<RunningAppFacts>&)> reporter;
        {
            std::lock_guard lock(owner.namesMutex_);
            reporter = owner.coverageReporter_;
        }
        if (reporter && t.probe) reporter(readRunningApplications(t.bus, *t.probe, timeout));
    }
};

// Sends the queued keys (the caller holds t.mutex and has ended the hold).
static std::vector<VirtualKey> takeQueue(WaylandKeyTap::Tap& t) {
    std::vector<VirtualKey> keys;
    for (const auto& k : t.queued) {
        if (k.keycode < 8) continue;
        keys.push_back({k.keycode - 8, k.type == kKeyPressed});
        t.ownKeys.push_back({k.keycode, k.type == kKeyPressed, MonoClock::now()});
    }
    t.queued.clear();
    return keys;
}

// The listener's verdict for one key: true consumes it. A Return of the active application is
// held at once, before the core is asked: the toolkit waits only briefly for this answer (Qt
// about 100 ms) and then delivers the key itself. `ask` then carries the event for the core,
// whose verdict comes after the answer went out (a pass gives the Return back at once).
static bool onKey(WaylandKeyTap::Tap& t, const KeyEvent& ev, const WaylandKeyTapOptions& options,
                  std::optional<InputEvent>& ask) {
    const bool down = ev.type == kKeyPressed;
    const bool isReturn = ev.keysym == keysym::RETURN || ev.keysym == keysym::KP_ENTER;
    std::lock_guard lock(t.mutex);
    // Our own keys come back through the listener first: let them through.
    while (!t.ownKeys.empty() && MonoClock::now() - t.ownKeys.front().at > std::chrono::seconds(2)) t.ownKeys.pop_front();
    if (!t.ownKeys.empty() && t.ownKeys.front().keycode == ev.keycode && t.ownKeys.front().down == down) {
        t.ownKeys.pop_front();
        return false;
    }
    if (!t.enabled || t.detached) return false;
    if (t.holding) {
        if (isReturn && !down && t.swallowedReturnDown) {
            t.swallowedReturnDown = false;
            return true;
        }
        if (t.queued.size() < options.maxQueuedKeys) {
            t.queued.push_back(ev);
            return true;
        }
        return false;
    }
    if (!isReturn || !down || !t.callback) return false;
    InputEvent event;
    event.type = InputEventType::keyDown;
    event.keyCode = ev.keysym == keysym::KP_ENTER ? key_code::KEYPAD_ENTER : key_code::RETURN;
    event.flags = flagsForModifierState(ev.modifiers, ev.keysym == keysym::KP_ENTER);
    event.targetPid = t.active;
    t.holding = true;
    t.heldPid = event.targetPid;
    t.heldAppLeft = false;
    t.heldAppBack.reset();
    t.swallowedReturnDown = true;
    t.holdSince = MonoClock::now();
    ask = event;
    return true;
}

// Runs the core's callback for held Returns, one at a time, off the thread that answers keys.
class VerdictWorker {
public:
    VerdictWorker() : thread_([this] { run(); }) {}
    ~VerdictWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

std::optional<std::string> WaylandKeyTap::applicationName(Pid pid) {
    std::lock_guard lock(namesMutex_);
    auto it = names_.find(pid);
    if (it == names_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::vector<Pid> WaylandKeyTap::applicationsSeen() {
    std::lock_guard lock(namesMutex_);
    std::vector<Pid> pids;
    for (const auto& [pid, name] : names_) pids.push_back(pid);
    return pids;
}

void WaylandKeyTap::setActivationObserver(std::function<void(Pid)> observer) {
    std::lock_guard lock(namesMutex_);
    activationObserver_ = std::move(observer);
}

void WaylandKeyTap::setCoverageReporter(std::function<void(const std::vector<RunningAppFacts>&)> reporter) {
    std::lock_guard lock(namesMutex_);
    coverageReporter_ = std::move(reporter);
}

bool WaylandKeyTap::isHolding(Pid pid) {
    auto t = current();
    if (!t) return false;
    std::lock_guard lock(t->mutex);
    return t->holding && t->heldPid == pid;
}

bool WaylandKeyTap::replayHeldReturn(Pid pid, ModifierFlags flags) {
    auto t = current();
    if (!t || !keyboard_) return false;
    // The Return with the modifiers it was pressed with (Shift+Return is a new line in many
    // apps, not a send), which the user has let go of by now.
    const auto code = keyboard_->codeForKeysym(keysym::RETURN);
    if (!code) return false;
    std::vector<std::uint32_t> modifiers;
    for (auto m : modifierKeysymsForFlags(flags)) {
        const auto c = keyboard_->codeForKeysym(m);
        if (!c) return false;
        modifiers.push_back(*c);
    }
    std::vector<VirtualKey> keys;
    for (auto m : modifiers) keys.push_back({m, true});
    keys.push_back({*code, true});
    keys.push_back({*code, false});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) keys.push_back({*it, false});
    {
        std::lock_guard lock(t->mutex);
        if (!t->holding || t->heldPid != pid) return false;
        t->holding = false;
        t->swallowedReturnDown = false;
        for (const auto& k : keys) t->ownKeys.push_back({k.evdevCode + 8, k.down, MonoClock::now()});
        auto rest = takeQueue(*t);
        keys.insert(keys.end(), rest.begin(), rest.end());
    }
    return keyboard_->send(keys);
}

bool WaylandKeyTap::typeThrough(const std::vector<VirtualKey>& keys) {
    auto t = current();
    if (!keyboard_) return false;
    if (t) {
        std::lock_guard lock(t->mutex);
        if (t->listeningFor != 0)
            for (const auto& k : keys) t->ownKeys.push_back({k.evdevCode + 8, k.down, MonoClock::now()});
    }
    return keyboard_->send(keys);
}

bool WaylandKeyTap::waitUntilListening(Pid pid, Duration limit) {
    auto t = current();
    if (!t) return false;
    std::unique_lock lock(t->mutex);
    return t->changed.wait_for(lock, limit, [&] { return t->listeningFor == pid; });
}

Pid WaylandKeyTap::activePid() {
    auto t = current();
    if (!t) return 0;
    std::lock_guard lock(t->mutex);
    return t->active;
}

namespace {

struct LoopData {
    WaylandKeyTap::Tap* tap;
    WaylandKeyTapOptions options;
    std::shared_ptr<WaylandVirtualKeyboard> keyboard;
    VerdictWorker* verdicts = nullptr;
};

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* invocation, gpointer user) {
    auto* data = static_cast<LoopData*>(user);
    if (g_strcmp0(method, "NotifyEvent") != 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return;
    }
    guint32 type = 0, hw = 0, mods = 0;
    gint32 id = 0, ts = 0;
    const gchar* str = nullptr;
    gboolean isText = FALSE;
    g_variant_get(params, "((uiuui&sb))", &type, &id, &hw, &mods, &ts, &str, &isText);
    KeyEvent ev{type, static_cast<std::uint32_t>(id), hw, mods};
    std::optional<InputEvent> ask;
    const bool consumed = onKey(*data->tap, ev, data->options, ask);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", consumed));
    if (!ask) return;
    WaylandKeyTap::Tap* t = data->tap;
    const Duration limit = data->options.replyDeadline;
    data->verdicts->post([t, event = *ask, limit] {
        TapCallback callback;
        {
            std::lock_guard lock(t->mutex);
            callback = t->callback;
        }
        TapVerdict verdict = TapVerdict::pass;
        if (callback) {
            CallDeadline deadline(MonoClock::now() + limit);
            verdict = callback(event);
        }
        if (verdict == TapVerdict::pass) t->owner->replayHeldReturn(event.targetPid, event.flags);
    });
}

const GDBusInterfaceVTable kVTable{onMethodCall, nullptr, nullptr, {nullptr}};

void onWindowSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                    GVariant*, gpointer user) {
    auto* data = static_cast<LoopData*>(user);
    auto& t = *data->tap;
    if (!sender) return;
    const Pid pid = pidOfSender(t, sender, data->options.busTimeout);
    if (pid <= 0) return;
    if (g_strcmp0(member, "Activate") == 0) {
        {
            std::lock_guard lock(t.mutex);
            t.active = pid;
            if (t.holding && pid != t.heldPid) {
                t.heldAppLeft = true;
                t.heldAppBack.reset();
            } else if (t.holding && t.heldAppLeft && !t.heldAppBack) {
                t.heldAppBack = MonoClock::now();
            }
        }
        TapAccess::activated(t, pid, sender, data->options.busTimeout);
        updateListener(t, data->options.busTimeout);
    } else if (g_strcmp0(member, "Deactivate") == 0) {
        {
            std::lock_guard lock(t.mutex);
            if (t.active != pid) return;
            t.active = 0;
        }
        updateListener(t, data->options.busTimeout);
    }
}

// An application joined (or left) the bus: look for the active one shortly, and again later.
void onApplicationJoined(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer user) {
    auto& t = *static_cast<LoopData*>(user)->tap;
    const TimePoint now = MonoClock::now();
    t.joinScans.clear();
    for (auto after : {200, 700, 1500}) t.joinScans.push_back(now + std::chrono::milliseconds(after));
}

// Ends a hold that waited too long: its keys go on to the application without the Return.
gboolean onHoldCheck(gpointer user) {
    auto* data = static_cast<LoopData*>(user);
    auto& t = *data->tap;
    // The active application is asked of the bus when none is known (at most once a second), and
    // a few times after an application joined the bus: one that takes the focus as it starts can
    // be active before its accessibility support is up and announces nothing.
    if (t.bus) {
        const TimePoint now = MonoClock::now();
        Pid active;
        {
            std::lock_guard lock(t.mutex);
            active = t.active;
        }
        if (active > 0 && kill(active, 0) != 0 && errno == ESRCH) {
            {
                std::lock_guard lock(t.mutex);
                if (t.active == active) t.active = 0;
            }
            active = 0;
            updateListener(t, data->options.busTimeout);
        }
        bool burst = false;
        while (!t.joinScans.empty() && t.joinScans.front() <= now) {
            t.joinScans.pop_front();
            burst = true;
        }
        if (burst || (active == 0 && now >= t.nextScan)) {
            t.nextScan = now + std::chrono::seconds(1);
            if (const auto [pid, sender] = scanActiveApplication(t, data->options.busTimeout); pid > 0 && pid != active) {
                {
                    std::lock_guard lock(t.mutex);
                    t.active = pid;
                }
                TapAccess::activated(t, pid, sender, data->options.busTimeout);
                updateListener(t, data->options.busTimeout);
            }
        }
    }
    std::vector<VirtualKey> keys;
    {
        std::lock_guard lock(t.mutex);
        if (!t.holding) return G_SOURCE_CONTINUE;
        const TimePoint now = MonoClock::now();
        const bool over = t.heldAppLeft ? (t.heldAppBack && now - *t.heldAppBack >= data->options.returnedGrace)
                                        : now - t.holdSince >= data->options.holdLimit;
        if (!over) return G_SOURCE_CONTINUE;
        t.holding = false;
        t.swallowedReturnDown = false;
        keys = takeQueue(t);
    }
    if (!keys.empty() && data->keyboard) data->keyboard->send(keys);
    return G_SOURCE_CONTINUE;
}

GDBusConnection* connectAccessibilityBus(Duration timeout) {
    GError* err = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!session) {
        if (err) g_error_free(err);
        return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout),
                                              nullptr, &err);
    g_object_unref(session);
    if (!r) {
        if (err) g_error_free(err);
        return nullptr;
    }
    const gchar* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_variant_unref(r);
    if (err) g_error_free(err);
    return bus;
}

}  // namespace

// Two threads serve the tap. This one answers the registry's key notices and nothing else, so
// a key never waits behind a call to an application (an application busy waiting for its own
// key's answer would not reply until the call timed out). A control thread follows which
// application is active, names it, registers the listener and ends holds that waited too long.
void WaylandKeyTap::runCurrentThreadLoop(TapId id) {
    auto t = find(id);
    if (!t) return;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
        std::lock_guard lock(t->mutex);
        if (t->detached) {
            g_main_loop_unref(loop);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            return;
        }
        t->context = context;
        t->loop = loop;
    }
    VerdictWorker verdicts;
    LoopData data{t.get(), options_, keyboard_, &verdicts};
    t->canReplay = keyboard_ != nullptr;
    t->bus = connectAccessibilityBus(options_.busTimeout);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (t->bus)
        t->objectId = g_dbus_connection_register_object(t->bus, kListenerPath, node->interfaces[0], &kVTable, &data,
                                                        nullptr, nullptr);

    GMainContext* control = g_main_context_new();
    GMainLoop* controlLoop = g_main_loop_new(control, FALSE);
    t->busTimeout = options_.busTimeout;
    std::thread controlThread([&] {
        g_main_context_push_thread_default(control);
        {
            std::lock_guard lock(t->mutex);
            t->controlContext = control;
        }
        t->probe = std::make_unique<WindowSystemProbe>(currentSessionType());
        if (t->bus) {
            t->signalIds.push_back(g_dbus_connection_signal_subscribe(
                t->bus, nullptr, "org.a11y.atspi.Event.Window", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                onWindowSignal, &data, nullptr));
            t->signalIds.push_back(g_dbus_connection_signal_subscribe(
                t->bus, kRegistry, "org.a11y.atspi.Event.Object", "ChildrenChanged", "/org/a11y/atspi/accessible/root",
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onApplicationJoined, &data, nullptr));
            // Applications send window events only while someone has asked the registry for them.
            for (const char* event : {"window:activate", "window:deactivate"}) {
                GVariant* r = g_dbus_connection_call_sync(
                    t->bus, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                    g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, timeoutMs(options_.busTimeout), nullptr, nullptr);
                if (r) g_variant_unref(r);
            }
        }
        GSource* check = g_timeout_source_new(100);
        g_source_set_callback(check, onHoldCheck, &data, nullptr);
        g_source_attach(check, control);
        TapAccess::report(*t, options_.busTimeout);
        g_main_loop_run(controlLoop);
        g_source_destroy(check);
        g_source_unref(check);
        {
            std::lock_guard lock(t->mutex);
            t->controlContext = nullptr;
        }
        while (g_main_context_iteration(control, FALSE)) {
        }
        if (t->bus) {
            setRegistered(*t, false, options_.busTimeout);
            for (guint s : t->signalIds) g_dbus_connection_signal_unsubscribe(t->bus, s);
            t->signalIds.clear();
        }
        t->probe.reset();
        g_main_context_pop_thread_default(control);
    });

    bool detachedEarly;
    {
        std::lock_guard lock(t->mutex);
        detachedEarly = t->detached;
    }
    if (!detachedEarly) g_main_loop_run(loop);

    // The control loop may not run yet: its quit waits in its own context.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        controlLoop, nullptr);
    g_source_attach(quit, control);
    g_source_unref(quit);
    controlThread.join();
    g_main_loop_unref(controlLoop);
    g_main_context_unref(control);

    if (t->bus) {
        if (t->objectId) g_dbus_connection_unregister_object(t->bus, t->objectId);
        g_dbus_connection_flush_sync(t->bus, nullptr, nullptr);
        g_object_unref(t->bus);
        t->bus = nullptr;
    }
    g_dbus_node_info_unref(node);
    // Hand the held keys on: nobody will replay them now.
    std::vector<VirtualKey> keys;
    {
        std::lock_guard lock(t->mutex);
        if (t->holding) keys = takeQueue(*t);
        t->holding = false;
        t->context = nullptr;
        t->loop = nullptr;
        t->listeningFor = 0;
    }
    if (!keys.empty() && keyboard_) keyboard_->send(keys);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace fl::linux_port
