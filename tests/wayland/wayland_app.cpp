/*
 * Helpers for Wayland end-to-end tests. WaylandApp spawns a program with stdout and stderr joined
 * into one pipe. A reader thread splits that stream into lines under a mutex and wakes waiters on
 * each line and at end of stream. While the process runs, tests inspect its output with
 * waitForLine, countLines or transcript; the destructor stops the process, then joins the reader,
 * which ends when the pipe closes. Free functions query the sway compositor through swaymsg for
 * window shells and focus, and ask the accessibility bus through gdbus whether a keystroke
 * listener is registered at a path.
 */
#include "wayland_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <cstdlib>

extern char** environ;

namespace fl::wayland_test {

std::string binDir() {
    const char* d = std::getenv("FL_BIN_DIR");
    // FL_BIN_DIR in the environment takes precedence over the build-time default.
    return d ? d : FL_DEFAULT_BIN_DIR;
}

WaylandApp::WaylandApp(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except that dup2 copies the write end onto
    // descriptors 1 and 2, and dup2 clears the flag on those copies; if pipe2 fails, no process is
    // spawned and no reader starts.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // A bare name is looked up in binDir, so "app" becomes binDir() + "/app"; any name containing
    // a slash is used as given.
    std::string path = program.find('/') == std::string::npos ? binDir() + "/" + program : program;
    std::vector<std::string> words = arguments;
    // argv points into path and words, so both must stay alive until posix_spawn returns; words is
    // a mutable copy because data() must give non-const characters.
    std::vector<char*> argv{path.data()};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool overridden = false;
        for (const auto& mine : environment)
            if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) overridden = true;
        if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // pid_ is set only when the spawn succeeds, but the reader thread starts either way.
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    // Closing the parent's write end means the reader sees end of file once the child and its
    // copies of the pipe are gone.
    close(fds[1]);
    thread_ = std::thread([this, fd = fds[0]] { reader(fd); });
}

WaylandApp::~WaylandApp() {
    if (pid_ > 0) {
        // SIGTERM first, then up to 100 polls 20 ms apart, about two seconds; if the child is
        // still there, SIGKILL and a blocking wait reap it.
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(20000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Joined only after the child is gone, because the reader returns only once the write side of
    // the pipe closes.
    if (thread_.joinable()) thread_.join();
}

void WaylandApp::reader(int fd) {
    std::string partial;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // Zero means end of file and a negative value means an error; both end the loop.
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // Bytes after the last newline stay in partial until more arrive, so a final line without
        // a newline is never added.
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
}

// Waits up to limit for a line at index from or later that contains needle, and returns it;
// returns nullopt on timeout or when the stream ended with no match. Passing an earlier
// lineCount() as from skips lines already seen.
std::optional<std::string> WaylandApp::waitForLine(const std::string& needle, std::size_t from, Duration limit) {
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

int WaylandApp::countLines(const std::string& needle, std::size_t from) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].find(needle) != std::string::npos) ++n;
    return n;
}

std::size_t WaylandApp::lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::vector<std::string> WaylandApp::lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers read it without holding the lock.
    return lines_;
}

std::string WaylandApp::transcript() {
    std::string all;
    for (const auto& l : lines()) all += "  " + l + "\n";
    return all;
}

std::string swaymsg(const std::string& arguments) {
    std::string out;
    // Folds stderr into the result, so swaymsg's error text is returned too; arguments reach the
    // shell unquoted.
    FILE* p = popen(("swaymsg " + arguments + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

namespace {

std::string run(const std::string& command) {
    std::string out;
    // Unlike swaymsg, this discards stderr so only stdout is parsed.
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Depth-first, each parent before its children, following both nodes and floating_nodes.
void walkTree(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& visit) {
    visit(node);
    for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
            for (const auto& child : node[key]) walkTree(child, visit);
}

}  // namespace

std::map<Pid, std::string> shellsByPid() {
    std::map<Pid, std::string> shells;
    // Parsing without exceptions turns unparsable output into an empty map; when two nodes share a
    // pid, the later one visited overwrites the earlier.
    auto tree = nlohmann::json::parse(swaymsg("-t get_tree -r"), nullptr, false);
    if (tree.is_discarded()) return shells;
    walkTree(tree, [&](const nlohmann::json& node) {
        if (node.contains("pid") && node.contains("shell") && node["pid"].is_number())
            shells[node["pid"].get<Pid>()] = node["shell"].get<std::string>();
    });
    return shells;
}

// Fetches the tree every 50 ms until limit, and returns true as soon as any node with this pid
// reports focused.
bool waitForFocusedWindow(Pid pid, Duration limit) {
    const auto until = MonoClock::now() + limit;
    while (MonoClock::now() < until) {
        auto tree = nlohmann::json::parse(swaymsg("-t get_tree -r"), nullptr, false);
        bool found = false;
        if (!tree.is_discarded())
            walkTree(tree, [&](const nlohmann::json& node) {
                if (node.value("pid", -1) == pid && node.value("focused", false)) found = true;
            });
        if (found) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool keystrokeListenerAt(const std::string& path) {
    std::string address = run("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                              "--method org.a11y.Bus.GetAddress");
    // ('unix:path=...',)
    const auto open = address.find('\'');
    const auto close = address.rfind('\'');
    // The address is taken from between the first and last single quotes; without such a pair the
    // answer is false.
    if (open == std::string::npos || close <= open) return false;
    address = address.substr(open + 1, close - open - 1);
    const std::string listeners =
        run("gdbus call --address '" + address +
            "' --dest org.a11y.atspi.Registry --object-path /org/a11y/atspi/registry/deviceeventcontroller "
            "--method org.a11y.atspi.DeviceEventController.GetKeystrokeListeners");
    // Matching the path with its quotes keeps a path that is only a prefix of a listed one from
    // matching.
    return listeners.find("'" + path + "'") != std::string::npos;
}

}  // namespace fl::wayland_test
