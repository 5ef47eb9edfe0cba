/*
 * Combines the X11 (XWayland) workspace with the native Wayland applications that the key tap
 * reports. Queries ask the tap first and then the X11 workspace. Activation, opening and lookup
 * calls all go straight to the X11 workspace. A pid counts as native only when the tap names it,
 * its /proc exe link still resolves, and the X11 workspace does not know it. Activation handlers
 * live in a shared table: the tap's observer posts each native activation to the main executor,
 * which calls every handler in the table, while each subscription also holds an X11 subscription
 * for the same handler.
 */
#include "wayland_workspace.h"

#include <filesystem>
#include <system_error>

namespace fl::linux_port {

// Posted tasks and subscriptions hold this only weakly, so once the workspace is gone their lock()
// fails and they do nothing. Ids only increase, so an erased id is never handed out again.
struct SessionWorkspace::Shared {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void(const RunningApplication&)>> handlers;
};

SessionWorkspace::SessionWorkspace(Executor& main, LinuxWorkspace& x11, WaylandKeyTap& tap)
    : main_(main), x11_(x11), tap_(tap), shared_(std::make_shared<Shared>()) {
    // The tap's thread sees native activations; handlers run on the main executor.
    std::weak_ptr<Shared> weak = shared_;
    Executor* mainExecutor = &main_;
    // The observer captures `this`, which is why the destructor clears it. native() runs on the
    // tap's thread, and only a copy of the resulting app crosses to the main executor.
    tap_.setActivationObserver([this, weak, mainExecutor](Pid pid) {
        auto app = native(pid);
        if (!app) return;
        mainExecutor->post([weak, app = *app] {
            auto shared = weak.lock();
            if (!shared) return;
            // Handlers are copied under the lock and called after it is released, so a handler may
            // subscribe or unsubscribe without blocking on the same mutex.
            std::vector<std::function<void(const RunningApplication&)>> handlers;
            {
                std::lock_guard lock(shared->mutex);
                for (auto& [id, h] : shared->handlers) handlers.push_back(h);
            }
            for (auto& h : handlers) h(app);
        });
    });
}

SessionWorkspace::~SessionWorkspace() { tap_.setActivationObserver({}); }

// A native Wayland application the tap has seen, while its process lives and it has no X11
// window (an XWayland app is the X11 workspace's).
std::optional<RunningApplication> SessionWorkspace::native(Pid pid) {
    auto name = tap_.applicationName(pid);
    if (!name) return std::nullopt;
    std::error_code ec;
    // The link stops resolving once the process has exited, which drops pids the tap still
    // remembers.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;  // gone
    // A pid with an X11 application is left to the X11 workspace, so it is never reported twice.
    if (x11_.runningApplication(pid)) return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    app.localizedName = *name;
    app.executablePath = exe.string();
    app.isActive = tap_.activePid() == pid;
    return app;
}

std::optional<RunningApplication> SessionWorkspace::frontmostApplication() {
    // A native active app wins over X11. When the active pid is zero, or is no longer native
    // because it exited or is X11, the X11 frontmost answer is used.
    if (const Pid active = tap_.activePid(); active > 0)
        if (auto app = native(active)) return app;
    return x11_.frontmostApplication();
}

std::optional<RunningApplication> SessionWorkspace::runningApplication(Pid pid) {
    if (auto app = x11_.runningApplication(pid)) {
        // An X11 window is not the active one while a native app is.
        if (const Pid active = tap_.activePid(); active > 0 && active != pid && native(active)) app->isActive = false;
        return app;
    }
    return native(pid);
}

std::vector<RunningApplication> SessionWorkspace::runningApplications() {
    auto apps = x11_.runningApplications();
    // Pids that the X11 workspace already lists are skipped by native(), so the merged list holds
    // each one once.
    for (Pid pid : tap_.applicationsSeen())
        if (auto app = native(pid)) apps.push_back(*app);
    return apps;
}

bool SessionWorkspace::activate(Pid pid, bool ignoringOtherApps) { return x11_.activate(pid, ignoringOtherApps); }
void SessionWorkspace::yieldActivation(Pid pid) { x11_.yieldActivation(pid); }
void SessionWorkspace::activateSelf(bool ignoringOtherApps) { x11_.activateSelf(ignoringOtherApps); }

Subscription SessionWorkspace::onDidActivateApplication(std::function<void(const RunningApplication&)> handler) {
    // The handler is copied here before being moved into the table, so both the X11 workspace and
    // the native path call it.
    Subscription x11 = x11_.onDidActivateApplication(handler);
    std::uint64_t id;
    {
        std::lock_guard lock(shared_->mutex);
        id = shared_->nextId++;
        shared_->handlers[id] = std::move(handler);
    }
    std::weak_ptr<Shared> weak = shared_;
    // Held through a shared_ptr so the cancel callable can own the X11 subscription and end it
    // later.
    auto x11Held = std::make_shared<Subscription>(std::move(x11));
    return Subscription([weak, id, x11Held] {
        // The X11 subscription ends even after the workspace is gone; the native entry is erased
        // only while the table still exists.
        x11Held->reset();
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->handlers.erase(id);
        }
    });
}

bool SessionWorkspace::openURL(const std::string& url) { return x11_.openURL(url); }
bool SessionWorkspace::openURLWithApplication(const std::string& url, const std::string& applicationPath) {
    return x11_.openURLWithApplication(url, applicationPath);
}
bool SessionWorkspace::openFile(const std::string& path) { return x11_.openFile(path); }
void SessionWorkspace::openApplication(const std::string& applicationPath, bool newInstance,
                                       std::function<void(std::optional<PortError>)> completion) {
    x11_.openApplication(applicationPath, newInstance, std::move(completion));
}
std::optional<InstalledApplication> SessionWorkspace::defaultApplicationForURL(const std::string& url) {
    return x11_.defaultApplicationForURL(url);
}
std::optional<std::string> SessionWorkspace::applicationPathForBundleIdentifier(const std::string& bundleIdentifier) {
    return x11_.applicationPathForBundleIdentifier(bundleIdentifier);
}

}  // namespace fl::linux_port
