#pragma once

// One real terminal program on the test desktop, driven as a person drives it: started the way a
// launcher starts it, typed into, and read back through what it shows (its accessible text) and
// what its shell kept (the history file).

#include "desktop_world.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fl::realapps {

using namespace std::chrono_literals;

struct TerminalApp {
    std::string name;                  // the test's name for it (a gtest parameter name)
    std::vector<std::string> command;  // what a launcher runs
    std::string windowClass;           // WM_CLASS class of its windows
    std::string agentName;             // how the agent's console names it once it is in front
    bool accessible = true;            // exposes its text to the accessibility interface
};

// gtest names a parameter by this.
inline void PrintTo(const TerminalApp& app, std::ostream* out) { *out << app.name; }

class TerminalSession {
public:
    // Starts the terminal with its shell keeping history in `history` and working in `home`.
    TerminalSession(const TerminalApp& app, const std::filesystem::path& home, const std::filesystem::path& history);
    ~TerminalSession();

    // Empty once its window is managed, else why not.
    const std::string& startError() const { return startError_; }
    unsigned long window() const { return window_; }

    // Whether a program of process `pid` shows a control or text named `name` right now.
    static bool programShows(int pid, const std::string& name);
    // Everything the terminal shows, as its accessibility interface gives it.
    std::optional<std::string> screen() const;
    // Waits until the screen shows `needle` (or no longer shows it).
    bool waitForScreen(const std::string& needle, std::chrono::milliseconds limit = 15s) const;
    bool waitUntilGone(const std::string& needle, std::chrono::milliseconds limit = 15s) const;

    // Types `text` as a person does and, when the terminal exposes its text, waits until it shows
    // it; no Return.
    bool type(const std::string& text);
    // Presses Return; the wall-clock time of the press.
    std::chrono::system_clock::time_point pressReturn();
    // Ends the shell with `exit`; the terminal then closes (and the shell writes its history).
    bool exitShell(std::chrono::milliseconds limit = 15s);

private:
    std::string startError_;
    unsigned long window_ = 0;
    int pidOfApp_ = 0;
    bool accessible_ = true;
    std::unique_ptr<shell_test::Child> process_;
    desktop_test::User user_;
};

}  // namespace fl::realapps
