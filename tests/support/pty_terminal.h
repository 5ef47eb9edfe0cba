/*
 * Runs a program under forkpty in a 200×50 terminal with an environment made only of the given
 * entries, while a background thread appends everything read from the master side to output_. That
 * thread and count and output share mutex_, so tests can poll the output with waitFor or count
 * while it grows, and write keys with type. The destructor kills and reaps the child and closes
 * the master before joining the reader.
 */
#pragma once

// A program (an interactive shell) in a pseudo-terminal: keys go in, everything it prints is
// collected for the test or benchmark to wait on.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fl::test_support {

using namespace std::chrono_literals;

class PtyTerminal {
public:
    PtyTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        struct winsize size {};
        size.ws_col = 200;
        size.ws_row = 50;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        // In the child; putenv keeps pointers into env rather than copies, which works because
        // execv follows at once, and status 127 reports a failed execv.
        if (pid_ == 0) {
            ::clearenv();
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        reader_ = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~PtyTerminal() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(master_);
        reader_.join();
    }
    void type(std::string_view keys) {
        while (!keys.empty()) {
            // Chunks of at most 256 bytes; a failed write silently drops the rest.
            const ssize_t n = ::write(master_, keys.data(), std::min<std::size_t>(keys.size(), 256));
            if (n <= 0) return;
            keys.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Waits (generously: the machine is shared) until `text` has been printed `times` times.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 30000ms, int times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Polled every 10 ms until the deadline.
            if (count(text) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int count(const std::string& text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        // Searching again from at + 1 counts overlapping matches, e.g. "aa" twice in "aaa".
        for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
        return n;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace fl::test_support
