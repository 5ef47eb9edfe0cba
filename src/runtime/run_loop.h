#pragma once

#include "runtime/executor.h"
#include "runtime/timer_queue.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fl {

// A real single-thread loop for headless programs and tests with real I/O.
// The thread that calls run()/runUntil() is the executor's thread.
class RunLoopExecutor : public Executor {
public:
    RunLoopExecutor() = default;
    ~RunLoopExecutor() override = default;

    Cancelable postAfter(Duration delay, std::function<void()> fn) override;
    TimePoint now() const override { return MonoClock::now(); }
    WallTime wallNow() const override { return WallClock::now(); }

    // Runs until stop() is called (from any thread, or from an item).
    void run();
    // Runs until `done()` holds after an item, or until `limit` of real time passed.
    // Returns done(). Meant for tests and tools that drive real I/O.
    bool runUntil(const std::function<bool()>& done, Duration limit);
    // Runs every item that is due now, then returns.
    void runReady();
    void stop();
    // True when called on the thread currently running the loop.
    bool isLoopThread() const;

private:
    bool runOne(std::unique_lock<std::mutex>& lock, TimePoint wakeLimit);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    detail::TimerQueue queue_;
    bool stopRequested_ = false;
    std::atomic<std::thread::id> loopThread_{};
};

}  // namespace fl
