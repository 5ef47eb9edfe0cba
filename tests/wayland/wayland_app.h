#pragma once

#include "ports/process_id.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fl::wayland_test {

// A fixture or Debian application started as a child with extra environment (its toolkit's
// backend); its output lines are collected as they arrive. Stopped (TERM, then KILL) on
// destruction.
class WaylandApp {
public:
    // `program`: a path, or a name in the build's bin folder (FL_BIN_DIR).
    WaylandApp(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
    ~WaylandApp();
    WaylandApp(const WaylandApp&) = delete;
    WaylandApp& operator=(const WaylandApp&) = delete;

    Pid pid() const { return pid_; }
    std::optional<std::string> waitForLine(const std::string& needle, std::size_t from = 0,
                                           Duration limit = std::chrono::seconds(20));
    int countLines(const std::string& needle, std::size_t from = 0);
    std::size_t lineCount();
    std::vector<std::string> lines();
    std::string transcript();

private:
    void reader(int fd);
    Pid pid_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

std::string binDir();

// Runs `swaymsg` with the arguments and returns its output (the compositor's own view).
std::string swaymsg(const std::string& arguments);
// The compositor's windows: pid -> "xdg_shell" (native) or "xwayland".
std::map<Pid, std::string> shellsByPid();
// Waits until the compositor shows a focused window of `pid` (a new window takes the focus).
bool waitForFocusedWindow(Pid pid, Duration limit = std::chrono::seconds(20));
// Whether the accessibility registry lists a keystroke listener at `path` (the agent's).
bool keystrokeListenerAt(const std::string& path);

}  // namespace fl::wayland_test
