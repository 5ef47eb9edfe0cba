/*
 * Answers window and application queries from a shared X connection, guarded by one mutex, and
 * launches programs and URLs as detached child processes. Query methods find a window through the
 * X connection and turn it into a RunningApplication with snapshot, which takes the name from the
 * window class and the path from /proc. onDidActivateApplication opens a second X connection of
 * its own and watches it on a separate thread, posting each change to the main executor.
 * Default-handler lookups run xdg-mime and resolve the desktop id it prints against the XDG data
 * directories.
 */
#include "linux_workspace.h"

#include "desktop_entries.h"
#include "x11_connection.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fl::linux_port {

namespace {

// Starts a program without a shell (arguments are never interpreted) and without waiting for it.
bool spawnDetached(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // What we open for the user (a browser above all) lives in a session of its own: a Ctrl-C
    // or hang-up meant for the terminal that started us must not close the user's browser.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare name such as "xdg-open". A false result means only
    // that the spawn failed; a nonzero exit of the started program later is never seen here.
    const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

// Runs a program and returns its standard output (first line), bounded.
std::optional<std::string> runForLine(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
    // end.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write end so that read returns 0 once the child exits and closes its
    // own.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[512];
    pollfd p{fds[0], POLLIN, 0};
    // Reading stops at about 4096 bytes, at end of file, or when two seconds pass with no data.
    while (out.size() < 4096 && poll(&p, 1, 2000) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    auto nl = out.find('\n');
    // Only the first line is kept: "firefox.desktop\nmore" becomes "firefox.desktop". Empty
    // output, or output that starts with a newline, yields nullopt.
    if (nl != std::string::npos) out.resize(nl);
    if (out.empty()) return std::nullopt;
    return out;
}

// Returns the first candidate that is a regular file, in the order given. A filesystem error on a
// path counts as absent.
std::optional<std::string> firstExisting(const std::vector<std::filesystem::path>& paths) {
    for (auto& p : paths) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p.string();
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> dataDirs() {
    return xdgDataDirs(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"), std::getenv("HOME"));
}

}  // namespace

// x_ is null when the X display cannot be opened, and every query below then returns an empty or
// failed result.
LinuxWorkspace::LinuxWorkspace(Executor& main) : main_(main), x_(XConnection::open()) {}
LinuxWorkspace::~LinuxWorkspace() = default;

std::optional<RunningApplication> LinuxWorkspace::snapshot(Pid pid, unsigned long window, Pid activePid) {
    RunningApplication app;
    app.pid = pid;
    app.localizedName = x_->windowClass(window);
    std::error_code ec;
    // If the exe link cannot be read, for example for another user's process, executablePath is
    // left unset and the snapshot is still returned.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) app.executablePath = exe.string();
    app.isActive = pid == activePid;
    return app;
}

std::optional<RunningApplication> LinuxWorkspace::frontmostApplication() {
    std::lock_guard lock(mutex_);
    if (!x_) return std::nullopt;
    Window w = x_->activeWindow();
    auto pid = x_->pidOfWindow(w);
    if (!pid) return std::nullopt;
    return snapshot(*pid, w, *pid);
}

std::optional<RunningApplication> LinuxWorkspace::runningApplication(Pid pid) {
    std::lock_guard lock(mutex_);
    if (!x_) return std::nullopt;
    auto w = x_->windowOfPid(pid);
    if (!w) return std::nullopt;
    // When there is no active window, activePid is 0 and the snapshot is not marked active.
    return snapshot(pid, *w, x_->pidOfWindow(x_->activeWindow()).value_or(0));
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> out;
    if (!x_) return out;
    Pid active = x_->pidOfWindow(x_->activeWindow()).value_or(0);
    std::set<Pid> seen;
    for (Window w : x_->clientList()) {
        auto pid = x_->pidOfWindow(w);
        // Each pid is reported once, from its first window in the client list. Windows with no
        // known pid are skipped.
        if (!pid || !seen.insert(*pid).second) continue;
        if (auto app = snapshot(*pid, w, active)) out.push_back(*app);
    }
    return out;
}

// The ignoringOtherApps flag has no effect here. The call only sends an activation request for the
// process's window.
bool LinuxWorkspace::activate(Pid pid, bool) {
    std::lock_guard lock(mutex_);
    if (!x_) return false;
    auto w = x_->windowOfPid(pid);
    if (!w) return false;
    x_->requestActivation(*w);
    return true;
}

void LinuxWorkspace::yieldActivation(Pid) {
    // EWMH activation requests from a pager are honoured without a hand-over.
}

// This only succeeds when this process owns a window that windowOfPid can find.
void LinuxWorkspace::activateSelf(bool ignoringOtherApps) { activate(static_cast<Pid>(getpid()), ignoringOtherApps); }

Subscription LinuxWorkspace::onDidActivateApplication(std::function<void(const RunningApplication&)> handler) {
    struct Watch {
        std::atomic<bool> stop{false};
        // The eventfd is the second descriptor the watcher thread polls, so that cancelling can
        // wake a thread blocked in poll.
        int wake = eventfd(0, EFD_CLOEXEC);
        std::thread thread;
        // Joining in the destructor means the Watch is freed only after its thread has left the
        // loop.
        ~Watch() {
            if (thread.joinable()) thread.join();
            close(wake);
        }
    };
    auto watch = std::make_shared<Watch>();
    // The watch is in place before this returns: the root's property changes are selected and
    // the application in front is read here, so an activation that follows the subscription
    // (even at once) is reported, and one that came before it is not.
    auto x = XConnection::open();
    // With no X connection, the subscription does nothing and the handler is never called.
    if (!x) return Subscription([] {});
    XSelectInput(x->display(), x->root(), PropertyChangeMask);
    // XSync makes the server apply the event selection before the front application is read below.
    XSync(x->display(), False);
    const Pid front = x->pidOfWindow(x->activeWindow()).value_or(0);
    Executor* main = &main_;
    // The thread captures a raw Watch pointer, not the shared_ptr, so it can never be the last
    // owner and run the destructor that joins itself.
    watch->thread = std::thread([watch = watch.get(), main, handler = std::move(handler), x = std::move(x), front] {
        Atom active = x->atom("_NET_ACTIVE_WINDOW");
        Pid last = front;
        while (!watch->stop.load() && !x->isBroken()) {
            pollfd fds[2] = {{ConnectionNumber(x->display()), POLLIN, 0}, {watch->wake, POLLIN, 0}};
            // poll runs only when Xlib has nothing queued, because events already read into Xlib's
            // buffer do not make the socket readable.
            if (XPending(x->display()) == 0) poll(fds, 2, -1);
            bool changed = false;
            while (!x->isBroken() && XPending(x->display()) > 0) {
                XEvent ev;
                XNextEvent(x->display(), &ev);
                if (ev.type == PropertyNotify && ev.xproperty.atom == active) changed = true;
            }
            if (!changed) continue;
            Window w = x->activeWindow();
            auto pid = x->pidOfWindow(w);
            // Focus moving between windows of the same process is not reported. Only a change of
            // pid is.
            if (!pid || *pid == last) continue;
            last = *pid;
            RunningApplication app;
            app.pid = *pid;
            app.localizedName = x->windowClass(w);
            app.isActive = true;
            // The handler is copied into each posted task, so it always runs on the main executor,
            // never on this thread.
            main->post([handler, app] { handler(app); });
        }
    });
    // Cancelling sets stop and then writes to the eventfd, which wakes the poll so the loop sees
    // stop.
    return Subscription([watch] {
        watch->stop = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(watch->wake, &one, sizeof one);
    });
}

bool LinuxWorkspace::openURL(const std::string& url) {
    // A string with no scheme is refused before any process starts.
    if (!urlScheme(url)) return false;
    return spawnDetached({"xdg-open", url});
}

bool LinuxWorkspace::openURLWithApplication(const std::string& url, const std::string& applicationPath) {
    // A .desktop path is launched through "gio launch" with the URL as an argument; any other path
    // is executed directly with the URL as its only argument.
    if (applicationPath.ends_with(".desktop")) return spawnDetached({"gio", "launch", applicationPath, url});
    return spawnDetached({applicationPath, url});
}

bool LinuxWorkspace::openFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    return spawnDetached({"xdg-open", path});
}

void LinuxWorkspace::openApplication(const std::string& applicationPath, bool,
                                     std::function<void(std::optional<PortError>)> completion) {
    std::optional<PortError> error;
    bool ok = applicationPath.ends_with(".desktop") ? spawnDetached({"gio", "launch", applicationPath})
                                                    : spawnDetached({applicationPath});
    if (!ok) error = PortError{"LinuxWorkspace", 2, "could not start " + applicationPath};
    // The completion is always posted to the main executor, even on failure, so it runs after this
    // method returns. No error means only that the spawn succeeded.
    main_.post([completion = std::move(completion), error] { completion(error); });
}

std::optional<InstalledApplication> LinuxWorkspace::defaultApplicationForURL(const std::string& url) {
    auto scheme = urlScheme(url);
    if (!scheme) return std::nullopt;
    // xdg-mime prints a desktop id, for example "firefox.desktop".
    auto id = runForLine({"xdg-mime", "query", "default", "x-scheme-handler/" + *scheme});
    if (!id) return std::nullopt;
    auto path = firstExisting(desktopEntryCandidates(*id, dataDirs()));
    if (!path) return std::nullopt;
    std::string bundle = *id;
    // Removes the 8-character ".desktop" suffix: "firefox.desktop" becomes "firefox".
    if (bundle.ends_with(".desktop")) bundle.resize(bundle.size() - 8);
    return InstalledApplication{bundle, *path};
}

std::optional<std::string> LinuxWorkspace::applicationPathForBundleIdentifier(const std::string& bundleIdentifier) {
    return firstExisting(desktopEntryCandidates(bundleIdentifier, dataDirs()));
}

}  // namespace fl::linux_port
