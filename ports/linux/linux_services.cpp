/*
 * Implements file watching, login at startup, network state and cross-process signalling, plus
 * syslog output. The file watcher and the cross-process signal keep their state in a shared State
 * object used from a background thread (an inotify reader, or a GlibWorker running D-Bus). They
 * report to callers only by posting onto the main executor. Each callback sits in a shared_ptr
 * that its Subscription resets on cancel, while queued posts hold only a weak_ptr, so posts still
 * queued skip a cancelled callback. Network state asks NetworkManager on the system bus first and
 * falls back to /sys/class/net.
 */
#include "linux_services.h"

#include <gio/gio.h>

#include <atomic>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <unistd.h>

namespace fl::linux_port {

namespace fs = std::filesystem;

// ---- file watcher ---------------------------------------------------------------------------

std::uint32_t inotifyMaskFor(FileEventMask events) {
    // WRITE covers both content changes and entries of a folder being created, deleted or moved;
    // DELETE and RENAME concern only the watched path itself.
    std::uint32_t m = 0;
    if (events & file_event::WRITE) m |= IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
    if (events & file_event::DELETE) m |= IN_DELETE_SELF;
    if (events & file_event::RENAME) m |= IN_MOVE_SELF;
    if (events & file_event::ATTRIBUTES) m |= IN_ATTRIB;
    return m;
}

// The reverse mapping; example: a mask of IN_DELETE gives WRITE (an entry of a watched folder went
// away), while IN_DELETE_SELF gives DELETE.
FileEventMask fileEventsFor(std::uint32_t m) {
    FileEventMask e = 0;
    if (m & (IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM)) e |= file_event::WRITE;
    if (m & IN_DELETE_SELF) e |= file_event::DELETE;
    if (m & IN_MOVE_SELF) e |= file_event::RENAME;
    if (m & IN_ATTRIB) e |= file_event::ATTRIBUTES;
    return e;
}

struct LinuxFileWatcher::State {
    // Nonblocking, so a read after a spurious wake-up returns at once instead of stalling the
    // loop.
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Written only by the destructor, to break the blocking poll.
    int wake = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    std::mutex mutex;
    struct Watch {
        FileEventMask events;
        // Shared with the Subscription; posted calls hold weak copies only.
        std::shared_ptr<std::function<void(FileEventMask)>> onChange;
    };
    // Keyed by the inotify watch descriptor.
    std::map<int, Watch> watches;
    Executor* main = nullptr;

    ~State() {
        close(fd);
        close(wake);
    }

    // Blocks in poll with no timeout. A readable wake descriptor sends the loop back to check
    // stop; it is never drained, because stop is set before the write. The buffer is aligned for
    // inotify_event, and each record is sizeof(inotify_event) plus len bytes of name.
    void run() {
        alignas(inotify_event) char buf[8192];
        while (!stop.load()) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) <= 0) continue;
            if (fds[1].revents & POLLIN) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            // Events from one read are merged per watch, so three IN_MODIFY records for descriptor
            // 4 become a single WRITE callback.
            std::map<int, FileEventMask> seen;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                seen[ev->wd] |= fileEventsFor(ev->mask);
                p += sizeof(inotify_event) + ev->len;
            }
            // Holding the mutex keeps watch() and cancel from changing the map during matching.
            // Only the bits the watch asked for are passed on, and a watch removed before this
            // point gets nothing.
            std::lock_guard lock(mutex);
            for (auto& [wd, events] : seen) {
                auto it = watches.find(wd);
                if (it == watches.end()) continue;
                FileEventMask wanted = events & it->second.events;
                if (!wanted) continue;
                std::weak_ptr<std::function<void(FileEventMask)>> cb = it->second.onChange;
                // The callback runs on the main executor, not on the reader thread.
                main->post([cb, wanted] {
                    if (auto f = cb.lock()) (*f)(wanted);
                });
            }
        }
    }
};

// The thread holds its own reference to State, so State lives until the thread ends.
LinuxFileWatcher::LinuxFileWatcher(Executor& main) : state_(std::make_shared<State>()) {
    state_->main = &main;
    thread_ = std::thread([st = state_] { st->run(); });
}

// stop must be set before the wake write so the loop sees it when poll returns; join waits for the
// reader before the members are destroyed.
LinuxFileWatcher::~LinuxFileWatcher() {
    state_->stop = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
    thread_.join();
}

std::optional<Subscription> LinuxFileWatcher::watch(const fs::path& path, FileEventMask events,
                                                    std::function<void(FileEventMask)> onChange) {
    std::uint32_t mask = inotifyMaskFor(events);
    // A folder reports its entries coming, going and being renamed, not every write into the files
    // it holds (our own log and database share the folder with files that others watch).
    std::error_code ec;
    // Example: watching a folder for WRITE keeps IN_CREATE, IN_DELETE and the IN_MOVED_ bits but
    // drops IN_MODIFY and IN_CLOSE_WRITE.
    if (fs::is_directory(path, ec)) mask &= ~static_cast<std::uint32_t>(IN_MODIFY | IN_CLOSE_WRITE);
    // A path that does not exist or cannot be watched makes inotify_add_watch fail, and the result
    // is nullopt.
    int wd = inotify_add_watch(state_->fd, path.c_str(), mask);
    if (wd < 0) return std::nullopt;
    auto cb = std::make_shared<std::function<void(FileEventMask)>>(std::move(onChange));
    {
        std::lock_guard lock(state_->mutex);
        state_->watches[wd] = State::Watch{events, cb};
    }
    std::weak_ptr<State> weak = state_;
    // Cancel resets the callback first, so posts already queued find it expired. It then removes
    // the watch if the watcher still exists; once the watcher is gone, only the reset happens.
    return Subscription([weak, wd, cb]() mutable {
        cb.reset();
        if (auto st = weak.lock()) {
            std::lock_guard lock(st->mutex);
            st->watches.erase(wd);
            inotify_rm_watch(st->fd, wd);
        }
    });
}

// ---- login item -----------------------------------------------------------------------------

LinuxLoginItem::LinuxLoginItem(fs::path entryFile, fs::path executable)
    : entry_(std::move(entryFile)), executable_(std::move(executable)) {}

// An empty XDG_CONFIG_HOME counts as unset; without HOME the base becomes /.config.
fs::path LinuxLoginItem::defaultEntryFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    fs::path base = config && *config ? fs::path(config) : fs::path(home ? home : "/") / ".config";
    return base / "autostart" / "ferrowline.desktop";
}

// Refuses to overwrite an existing entry, whatever its contents.
std::optional<PortError> LinuxLoginItem::registerApp() {
    std::error_code ec;
    if (fs::exists(entry_, ec))
        return PortError{"LinuxLoginItem", ALREADY_REGISTERED, "The login item is already registered."};
    fs::create_directories(entry_.parent_path(), ec);
    std::ofstream out(entry_);
    if (!out) return PortError{"LinuxLoginItem", 1, "Cannot write " + entry_.string()};
    // Exec quotes the path so that blanks in it survive the desktop's word splitting.
    out << "[Desktop Entry]\nType=Application\nName=Ferrowline\nExec=\"" << executable_.string()
        << "\"\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    // The stream is checked again after writing, since opening can succeed while the write still
    // fails.
    if (!out) return PortError{"LinuxLoginItem", 1, "Cannot write " + entry_.string()};
    return std::nullopt;
}

std::optional<PortError> LinuxLoginItem::unregisterApp() {
    std::error_code ec;
    // fs::remove returns false both for a missing file and on error, and both are reported as not
    // registered.
    if (!fs::remove(entry_, ec)) return PortError{"LinuxLoginItem", 3, "The login item is not registered."};
    return std::nullopt;
}

// Only the file's presence decides; its contents are not read.
LoginItemStatus LinuxLoginItem::status() {
    std::error_code ec;
    return fs::exists(entry_, ec) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

// ---- network --------------------------------------------------------------------------------

NetworkPath networkPathFrom(const std::vector<SysfsInterface>& interfaces) {
    // Any non-loopback interface whose operstate is exactly "up" satisfies the path; "unknown" or
    // an unread state does not. Wireless is checked before type 1 because a Wi-Fi interface can
    // report the Ethernet type too. Example: eth0 up with type 1 and wlan0 down gives satisfied
    // with wired Ethernet only. usesCellular is never set here.
    NetworkPath p;
    for (const auto& i : interfaces) {
        if (i.type == 772 || i.name == "lo") continue;  // loopback
        if (i.operstate != "up") continue;
        p.satisfied = true;
        if (i.wireless) p.usesWifi = true;
        else if (i.type == 1) p.usesWiredEthernet = true;
    }
    return p;
}

LinuxNetworkInfo::LinuxNetworkInfo(fs::path sysClassNet) : sysClassNet_(std::move(sysClassNet)) {}

// Unreadable operstate or type files leave the empty string and 0, which networkPathFrom treats as
// not up; a missing folder gives an empty list.
std::vector<SysfsInterface> LinuxNetworkInfo::readSysfs() {
    std::vector<SysfsInterface> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(sysClassNet_, ec)) {
        SysfsInterface i;
        i.name = entry.path().filename().string();
        std::ifstream(entry.path() / "operstate") >> i.operstate;
        std::ifstream(entry.path() / "type") >> i.type;
        i.wireless = fs::exists(entry.path() / "wireless", ec) || fs::exists(entry.path() / "phy80211", ec);
        out.push_back(i);
    }
    return out;
}

namespace {
// NetworkManager's view, when it runs: (connectivity satisfied, primary connection type).
std::optional<NetworkPath> networkManagerPath() {
    // Each property call has a 500 ms timeout and NO_AUTO_START, so an absent NetworkManager is
    // not started and the call fails quickly.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return std::nullopt;
    auto get = [&](const char* prop) -> GVariant* {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.freedesktop.NetworkManager", prop),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr,
                                                  nullptr);
        if (!r) return nullptr;
        GVariant* v = nullptr;
        // The unpacked variant is a new reference that the caller releases.
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    };
    // Without a readable State the whole answer is nullopt and currentPath falls back to sysfs; a
    // missing PrimaryConnectionType still gives a path with every connection kind false.
    std::optional<NetworkPath> out;
    if (GVariant* state = get("State")) {
        NetworkPath p;
        p.satisfied = g_variant_get_uint32(state) >= 60;  // NM_STATE_CONNECTED_SITE and above
        g_variant_unref(state);
        if (GVariant* type = get("PrimaryConnectionType")) {
            std::string t = g_variant_get_string(type, nullptr);
            p.usesWifi = t == "802-11-wireless";
            p.usesWiredEthernet = t == "802-3-ethernet";
            p.usesCellular = t == "gsm" || t == "cdma";
            g_variant_unref(type);
        }
        out = p;
    }
    g_object_unref(bus);
    return out;
}
}  // namespace

// NetworkManager's answer is used whenever it gives one.
NetworkPath LinuxNetworkInfo::currentPath() {
    if (auto p = networkManagerPath()) return *p;
    return networkPathFrom(readSysfs());
}

Subscription LinuxNetworkInfo::monitorPath(std::function<void(const NetworkPath&)> onUpdate) {
    // Reported once, soon after subscribing; changes are picked up by the next subscription.
    struct Run {
        std::thread thread;
        ~Run() {
            if (thread.joinable()) thread.join();
        }
    };
    auto run = std::make_shared<Run>();
    // The report runs on its own thread. The Subscription's function holds the only lasting
    // reference to Run, so releasing the subscription joins that thread and may block until
    // currentPath returns. The thread uses this, so the object has to outlive it.
    run->thread = std::thread([this, onUpdate] { onUpdate(currentPath()); });
    return Subscription([run] {});
}

// Asks for the primary active connection's object path, then for its Type and Id; the Id is
// returned only when Type is 802-11-wireless. If the bus is unavailable or any call fails, the
// result is nullopt.
std::optional<std::string> LinuxNetworkInfo::currentWifiName() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return std::nullopt;
    std::optional<std::string> name;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "PrimaryConnection"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    if (r) {
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::string path = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
        g_variant_unref(r);
        GVariant* type = g_dbus_connection_call_sync(
            bus, "org.freedesktop.NetworkManager", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.NetworkManager.Connection.Active", "Type"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
        GVariant* id = g_dbus_connection_call_sync(
            bus, "org.freedesktop.NetworkManager", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.NetworkManager.Connection.Active", "Id"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
        if (type && id) {
            GVariant *tv = nullptr, *iv = nullptr;
            g_variant_get(type, "(v)", &tv);
            g_variant_get(id, "(v)", &iv);
            if (std::string(g_variant_get_string(tv, nullptr)) == "802-11-wireless")
                name = g_variant_get_string(iv, nullptr);
            g_variant_unref(tv);
            g_variant_unref(iv);
        }
        if (type) g_variant_unref(type);
        if (id) g_variant_unref(id);
    }
    g_object_unref(bus);
    return name;
}

// ---- system log -----------------------------------------------------------------------------

void LinuxSystemLog::write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
                           const std::string& message) {
    // LOG_INFO stays the priority for any level the switch does not list.
    int priority = LOG_INFO;
    switch (level) {
        case SystemLogLevel::debug: priority = LOG_DEBUG; break;
        case SystemLogLevel::info: priority = LOG_INFO; break;
        case SystemLogLevel::notice: priority = LOG_NOTICE; break;
        case SystemLogLevel::error: priority = LOG_ERR; break;
        case SystemLogLevel::fault: priority = LOG_CRIT; break;
    }
    // The message is data, never a format string.
    syslog(LOG_USER | priority, "[%s:%s] %s", subsystem.c_str(), category.c_str(), message.c_str());
}

// ---- cross-process signal -------------------------------------------------------------------

namespace {
constexpr const char* SIGNAL_PATH = "/org/ferrowline/Signal";
constexpr const char* SIGNAL_IFACE = "org.ferrowline.Signal";
}  // namespace

struct LinuxCrossProcessSignal::State {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;  // worker only
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<std::function<void()>>>> observers;
    std::uint64_t next = 1;
    guint subscription = 0;
    Executor* main = nullptr;

    // Connects to the session bus once and subscribes to Posted on the fixed path and interface
    // from any sender. GDBus calls the handler in the main context of the thread that subscribed,
    // the worker. A failed connection leaves bus null and is tried again on the next call.
    GDBusConnection* connection() {
        if (bus) return bus;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return nullptr;
        subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, SIGNAL_IFACE, "Posted", SIGNAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
                const gchar* name = nullptr;
                // &s borrows the string from params without copying; deliver copies it into a
                // std::string.
                g_variant_get(params, "(&s)", &name);
                static_cast<State*>(data)->deliver(name ? name : "");
            },
            this, nullptr);
        return bus;
    }

    // Every observer whose name matches gets its own post to the main executor; the weak copy
    // turns a cancelled observer's queued call into a no-op.
    void deliver(const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& [id, o] : observers) {
            if (o.first != name) continue;
            std::weak_ptr<std::function<void()>> cb = o.second;
            main->post([cb] {
                if (auto f = cb.lock()) (*f)();
            });
        }
    }

    // Unsubscribes and drops the bus; LinuxCrossProcessSignal's destructor makes this run on the
    // worker.
    ~State() {
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
    }
};

LinuxCrossProcessSignal::LinuxCrossProcessSignal(Executor& main) : main_(main), state_(std::make_shared<State>()) {
    state_->main = &main_;
    // Connecting at construction subscribes early, so signals arrive even before this process
    // first posts.
    worker_.invoke([st = state_] { st->connection(); });
}

LinuxCrossProcessSignal::~LinuxCrossProcessSignal() {
    // Moving state_ out and resetting it inside a worker task makes the final release, with its
    // unsubscribe, happen on the worker thread where the bus is used.
    auto st = std::move(state_);
    worker_.invoke([st]() mutable { st.reset(); });
}

void LinuxCrossProcessSignal::post(const std::string& name) {
    worker_.invoke([st = state_, name] {
        if (GDBusConnection* bus = st->connection()) {
            // Broadcast with no destination; the flush pushes the message out before the task
            // ends.
            g_dbus_connection_emit_signal(bus, nullptr, SIGNAL_PATH, SIGNAL_IFACE, "Posted",
                                          g_variant_new("(s)", name.c_str()), nullptr);
            g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
        }
    });
}

// Ids start at 1 and only grow, so two observers of the same name are separate entries and each
// cancel removes only its own. Observers can be added before a bus exists, or without one; they
// then receive nothing.
Subscription LinuxCrossProcessSignal::observe(const std::string& name, std::function<void()> onSignal) {
    auto cb = std::make_shared<std::function<void()>>(std::move(onSignal));
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next++;
        state_->observers[id] = {name, cb};
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
        if (auto st = weak.lock()) {
            std::lock_guard lock(st->mutex);
            st->observers.erase(id);
        }
    });
}

}  // namespace fl::linux_port
