/*
 * Reports facts about this process and the machine (ids, environment, arguments, OS name, CPU and
 * memory use, screen geometry) and turns POSIX signals into callbacks on the main executor. Most
 * facts are read fresh from /proc, /etc/os-release, getrusage or the X server on each call.
 * Signals pass through a process-wide pipe: the handler writes the signal number as one byte, and
 * a reader thread in LinuxSignalWatcher matches it against the registered handlers and posts each
 * match to the main executor.
 */
#include "linux_system.h"

#include "posix/posix_process_launcher.h"
#include "x11_connection.h"

#include <X11/Xatom.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace fl::linux_port {

// Example: 1.0 s of CPU at the start and 1.5 s at the end over 2 s of wall time gives 25. The
// result is zero when no time elapsed or the counter went back, and values over 100, which several
// busy threads can produce, are capped at 100.
double cpuPercentBetween(double cpu0, double cpu1, double wall) {
    if (wall <= 0 || cpu1 < cpu0) return 0;
    double p = (cpu1 - cpu0) / wall * 100.0;
    return p > 100.0 ? 100.0 : p;
}

// The first PRETTY_NAME line wins, and 12 is the length of that prefix. A value wrapped in a
// matching pair of quotes loses them, so PRETTY_NAME="Example OS" gives Example OS.
std::optional<std::string> prettyNameFromOsRelease(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string v = line.substr(12);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

Pid LinuxProcessInfo::processId() { return static_cast<Pid>(getpid()); }
std::uint32_t LinuxProcessInfo::realUserId() { return getuid(); }

// Entries without = are skipped; for a repeated name, the first one is kept.
std::map<std::string, std::string> LinuxProcessInfo::environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos) env.emplace(s.substr(0, eq), s.substr(eq + 1));
    }
    return env;
}

// The kernel separates arguments with NUL bytes, so each getline piece is one argument.
std::vector<std::string> LinuxProcessInfo::arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

// A missing file gives empty text and the fallback "Linux".
std::string LinuxProcessInfo::operatingSystemVersion() {
    std::ifstream in("/etc/os-release");
    std::stringstream s;
    s << in.rdbuf();
    return prettyNameFromOsRelease(s.str()).value_or("Linux");
}

// Each call measures from the previous call, adding user and system time. The first call, while
// lastCpu_ is still negative, only records the baseline and returns nullopt.
std::optional<double> LinuxProcessInfo::cpuUsagePercent() {
    rusage ru{};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    auto now = MonoClock::now();
    std::optional<double> result;
    if (lastCpu_ >= 0) result = cpuPercentBetween(lastCpu_, cpu, toSeconds(now - lastAt_));
    lastCpu_ = cpu;
    lastAt_ = now;
    return result;
}

// statm gives sizes in pages, and the second is the resident size. Example: 2500 pages of 4096
// bytes is 10240000 bytes.
std::optional<std::uint64_t> LinuxProcessInfo::residentMemoryBytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Returns a single screen covering the root window, or none without an X connection.
std::vector<Screen> LinuxScreens::screens() {
    auto x = XConnection::open();
    if (!x) return {};
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x->display(), x->root(), &attrs)) return {};
    Screen s;
    s.frame = makeRect(0, 0, attrs.width, attrs.height);
    s.visibleFrame = s.frame;
    // The window manager's work area leaves out panels and docks.
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for the first four 32-bit cardinals, the x, y, width and height of the first desktop's
    // work area. Xlib returns format-32 data as longs, hence the unsigned long cast. Without the
    // property, the visible frame stays the full frame.
    if (XGetWindowProperty(x->display(), x->root(), x->atom("_NET_WORKAREA"), 0, 4, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count >= 4) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        s.visibleFrame = makeRect(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                                  static_cast<double>(v[3]));
    }
    if (data) XFree(data);
    return {s};
}

namespace {
// A signal handler can reach nothing but process-wide state: the write end of the watcher's
// pipe, written with the signal number (async-signal-safe).
std::atomic<int> signalPipeWrite{-1};

// Only an atomic load and a write are done here, both usable inside a handler; the number is cut
// to one byte.
void onSignal(int number) {
    int fd = signalPipeWrite.load();
    if (fd < 0) return;
    unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] auto n = write(fd, &byte, 1);
}
}  // namespace

struct LinuxSignalWatcher::State {
    Executor* main = nullptr;
    std::mutex mutex;
    std::map<std::uint64_t, std::pair<int, std::shared_ptr<std::function<void()>>>> handlers;
    std::uint64_t next = 1;
    int pipe[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread thread;

    // Ends when read fails, as it does when the pipe was never created, or at the destructor's
    // wake byte once stop is set.
    void run() {
        unsigned char byte = 0;
        while (read(pipe[0], &byte, 1) == 1) {
            if (stop.load()) break;
            std::lock_guard lock(mutex);
            for (auto& [id, h] : handlers) {
                if (h.first != byte) continue;
                std::weak_ptr<std::function<void()>> cb = h.second;
                main->post([cb] {
                    if (auto f = cb.lock()) (*f)();
                });
            }
        }
    }

    // The caller must hold mutex.
    bool watched(int number) {
        for (auto& [id, h] : handlers)
            if (h.first == number) return true;
        return false;
    }
};

LinuxSignalWatcher::LinuxSignalWatcher(Executor& main) : state_(std::make_shared<State>()) {
    state_->main = &main;
    // If pipe2 fails, both ends stay -1, the reader's first read fails and the thread ends at
    // once.
    if (::pipe2(state_->pipe, O_CLOEXEC) == 0) {
        int expected = -1;
        // One watcher per process owns the handler side.
        signalPipeWrite.compare_exchange_strong(expected, state_->pipe[1]);
    }
    // The thread gets a raw pointer; the destructor joins it before state_ is released.
    state_->thread = std::thread([st = state_.get()] { st->run(); });
}

// Handlers are reset to default and the map cleared before stopping, so no further bytes are
// dispatched; the global write end is cleared only if it still belongs to this watcher.
LinuxSignalWatcher::~LinuxSignalWatcher() {
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [id, h] : state_->handlers) std::signal(h.first, SIG_DFL);
        state_->handlers.clear();
    }
    int mine = state_->pipe[1];
    signalPipeWrite.compare_exchange_strong(mine, -1);
    state_->stop = true;
    unsigned char wake = 0;
    [[maybe_unused]] auto n = write(state_->pipe[1], &wake, 1);
    state_->thread.join();
    close(state_->pipe[0]);
    close(state_->pipe[1]);
}

Subscription LinuxSignalWatcher::watch(ProcessSignal signal, std::function<void()> onSignalFn) {
    const int number = posix::signalNumber(signal);
    auto cb = std::make_shared<std::function<void()>>(std::move(onSignalFn));
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next++;
        state_->handlers[id] = {number, cb};
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // Each watch installs the same handler again for its signal; SA_RESTART makes system calls
        // interrupted elsewhere resume.
        sigaction(number, &sa, nullptr);
    }
    std::weak_ptr<State> weak = state_;
    // Cancel drops the callback first so queued posts skip it, then removes the entry.
    return Subscription([weak, id, number, cb]() mutable {
        cb.reset();
        if (auto st = weak.lock()) {
            std::lock_guard lock(st->mutex);
            st->handlers.erase(id);
            // The last watcher gone: the signal has its default effect again.
            if (!st->watched(number)) std::signal(number, SIG_DFL);
        }
    });
}

}  // namespace fl::linux_port
