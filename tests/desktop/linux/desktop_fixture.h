#pragma once

#include "ports/process_id.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fl::desktop_test {

// A fixture window started as a child; its log lines are collected as they arrive.
class FixtureApp {
public:
    // `binary` is a name in the build's bin folder (FL_BIN_DIR), started with `arguments`.
    explicit FixtureApp(const std::string& binary, const std::vector<std::string>& arguments = {});
    ~FixtureApp();

    // True once its window is mapped and managed by the window manager; otherwise startError()
    // says which step failed.
    bool started() const { return started_; }
    const std::string& startError() const { return startError_; }
    Pid pid() const { return pid_; }
    unsigned long window() const { return window_; }

    // Waits (real time) until a line containing `needle` (after `from` lines) arrives.
    std::optional<std::string> waitForLine(const std::string& needle, std::size_t from = 0,
                                           Duration limit = std::chrono::seconds(10));
    // Lines containing `needle` seen so far, from line `from` on.
    int countLines(const std::string& needle, std::size_t from = 0);
    std::size_t lineCount();
    std::vector<std::string> lines();

    void stop();  // SIGSTOP
    void cont();  // SIGCONT

private:
    void reader(int fd);
    bool exited();  // its output ended

    Pid pid_ = -1;
    unsigned long window_ = 0;
    bool started_ = false;
    std::string startError_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

std::string binDir();

// Genuine-looking user input through a connection of its own (not noted in any ledger).
class User {
public:
    User();
    ~User();
    // Presses and releases one key (a keysym) with modifier keysyms held around it.
    void key(unsigned long keysym, const std::vector<unsigned long>& modifiers = {});
    // One half of a key press, for a key held down a while as people do.
    void press(unsigned long keysym);
    void release(unsigned long keysym);
    void type(const std::string& ascii);
    void click(double x, double y);
    // Asks the window manager to activate the window and waits until it is active.
    bool activate(unsigned long window, Duration limit = std::chrono::seconds(5));

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace fl::desktop_test
