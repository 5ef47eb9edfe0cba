/*
 * Starts fixture programs as children and collects their standard output line by line, and sends
 * fake keyboard and mouse input through XTest. FixtureApp's constructor spawns the binary with
 * stdout on a pipe and gives the read end to a reader thread, which appends lines under mutex_ and
 * wakes cv_. The constructor then waits for a READY line naming a window, and for the window
 * manager to list, manage and map that window. waitForLine and the other accessors share lines_
 * and eof_ with the reader through the mutex. User holds a display connection of its own and
 * follows each event with XSync, so the event reaches the server before the call returns.
 */
#include "desktop_fixture.h"

#include "linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fl::desktop_test {

// FL_BIN_DIR overrides the folder fixed at build time.
std::string binDir() {
    const char* d = std::getenv("FL_BIN_DIR");
    return d ? d : FL_DEFAULT_BIN_DIR;
}

FixtureApp::FixtureApp(const std::string& binary, const std::vector<std::string>& arguments) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except the write end dup'd onto its stdout. If
    // the pipe fails, the app stays unstarted with an empty startError.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string path = binDir() + "/" + binary;
    // argv needs writable char pointers, and arguments is const, hence the copy.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv{path.data()};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // pid_ stays -1 when the spawn fails.
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so the reader sees end of file once the child's stdout
    // closes.
    close(fds[1]);
    // The reader starts even after a failed spawn; with no writer left it reaches end of file at
    // once and closes the read end.
    thread_ = std::thread([this, fd = fds[0]] { reader(fd); });
    if (pid_ <= 0) {
        startError_ = "could not start " + path;
        return;
    }
    // Searched from the first line with a 20 s limit. It returns empty early if the output ends
    // without READY.
    auto ready = waitForLine("READY", 0, std::chrono::seconds(20));
    if (!ready) {
        startError_ = binary + " printed no READY line (" + (exited() ? "it exited" : "still running") + ")";
        for (auto& l : lines()) startError_ += "\n  " + l;
        return;
    }
    auto pos = ready->find("window=");
    // Parses the hex digits after "window=": "READY window=1a00005" gives 0x1a00005.
    if (pos != std::string::npos) window_ = std::stoul(ready->substr(pos + 7), nullptr, 16);
    if (!window_) {
        startError_ = binary + " named no window: " + *ready;
        return;
    }
    // READY comes once the app has its window mapped; the window manager may still be taking it
    // in. Started means shown and managed: listed in _NET_CLIENT_LIST with a WM_STATE.
    auto x = linux_port::XConnection::open();
    if (!x) {
        startError_ = "no display";
        return;
    }
    auto managed = [&] {
        auto clients = x->clientList();
        if (std::find(clients.begin(), clients.end(), window_) == clients.end() || !x->isManaged(window_)) return false;
        XWindowAttributes attrs{};
        bool viewable = false;
        // viewable stays false unless the attribute query succeeds and the map state is
        // IsViewable.
        x->trapErrors([&] { viewable = XGetWindowAttributes(x->display(), window_, &attrs) && attrs.map_state == IsViewable; });
        return viewable;
    };
    const auto deadline = MonoClock::now() + std::chrono::seconds(20);
    while (!managed()) {
        if (MonoClock::now() >= deadline) {
            startError_ = binary + ": the window manager did not take window " + std::to_string(window_) + " in";
            return;
        }
        // Polls every 10 ms until the 20 s deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started_ = true;
}

bool FixtureApp::exited() {
    std::lock_guard lock(mutex_);
    return eof_;
}

FixtureApp::~FixtureApp() {
    if (pid_ > 0) {
        // SIGCONT first so a child held by stop() can act on SIGTERM. waitpid then reaps it, which
        // lets the reader reach end of file so the join can return.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) thread_.join();
}

void FixtureApp::reader(int fd) {
    FILE* f = fdopen(fd, "r");
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    // getline gives -1 at end or on error; a last line without a newline still counts.
    while ((n = getline(&line, &cap, f)) > 0) {
        std::string s(line, static_cast<std::size_t>(n));
        while (!s.empty() && s.back() == '\n') s.pop_back();
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(s));
        }
        cv_.notify_all();
    }
    free(line);
    fclose(f);
    {
        std::lock_guard lock(mutex_);
        eof_ = true;
    }
    cv_.notify_all();
}

// The predicate rescans from `from` on every wake, so a line that arrived before the call is still
// found. It returns empty on timeout, or once output has ended without a match.
std::optional<std::string> FixtureApp::waitForLine(const std::string& needle, std::size_t from, Duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(needle) != std::string::npos) {
                found = lines_[i];
                return true;
            }
        return eof_;
    });
    return found;
}

// Counts matching lines, not occurrences within a line.
int FixtureApp::countLines(const std::string& needle, std::size_t from) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(needle) != std::string::npos) ++n;
    return n;
}

std::size_t FixtureApp::lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> FixtureApp::lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while the reader keeps appending.
    return lines_;
}

void FixtureApp::stop() { kill(pid_, SIGSTOP); }
void FixtureApp::cont() { kill(pid_, SIGCONT); }

struct User::Impl {
    std::unique_ptr<linux_port::XConnection> x = linux_port::XConnection::open();
};

User::User() : impl_(new Impl) {}
User::~User() { delete impl_; }

// Modifiers go down in the order given and come up in reverse, around one press and release of the
// key.
void User::key(unsigned long keysym, const std::vector<unsigned long>& modifiers) {
    Display* d = impl_->x->display();
    for (auto m : modifiers) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
    KeyCode k = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
    XSync(d, False);
}

void User::press(unsigned long keysym) {
    Display* d = impl_->x->display();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), True, CurrentTime);
    XSync(d, False);
}

void User::release(unsigned long keysym) {
    Display* d = impl_->x->display();
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), False, CurrentTime);
    XSync(d, False);
}

void User::type(const std::string& ascii) {
    // Each byte is passed as a keysym; printable ASCII codes equal their Latin-1 keysyms, so 'a'
    // (0x61) is XK_a.
    for (char c : ascii) key(static_cast<unsigned long>(static_cast<unsigned char>(c)));
}

void User::click(double px, double py) {
    Display* d = impl_->x->display();
    // Screen -1 means the current screen; the coordinates are truncated to whole pixels, and
    // button 1 is pressed and released.
    XTestFakeMotionEvent(d, -1, static_cast<int>(px), static_cast<int>(py), CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

bool User::activate(unsigned long window, Duration limit) {
    auto& x = *impl_->x;
    const auto deadline = MonoClock::now() + limit;
    auto focused = [&] {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(x.display(), &focus, &revert);
        // The focus sits on the window itself or on one of its children.
        for (Window w = focus; w != None && w != x.root();) {
            if (w == window) return true;
            Window root = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(x.display(), w, &root, &parent, &children, &n)) return false;
            // Only the parent is needed, so the child list is freed at once.
            if (children) XFree(children);
            w = parent;
        }
        return false;
    };
    // Moves the pointer to the middle of the frame first, where one can be found.
    if (auto f = x.windowFrame(window)) {
        XTestFakeMotionEvent(x.display(), -1, static_cast<int>(f->midX()), static_cast<int>(f->midY()), CurrentTime);
        XSync(x.display(), False);
    }
    // Asks for activation every 20 ms until the window is both active and holds focus, then makes
    // a final check at the deadline.
    while (MonoClock::now() < deadline) {
        if (x.activeWindow() == window && focused()) return true;
        x.requestActivation(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return x.activeWindow() == window && focused();
}

}  // namespace fl::desktop_test
