/*
 * Drives a TimerQueue on whichever thread calls run, runUntil or runReady, while other threads add
 * items through postAfter and wake the loop through the condition variable. Items run with the
 * mutex released, so they can post or stop without deadlocking.
 */
#include "runtime/run_loop.h"

namespace fl {

Cancelable RunLoopExecutor::postAfter(Duration delay, std::function<void()> fn) {
    Cancelable handle;
    {
        std::lock_guard lock(mutex_);
        // Negative delays are clamped, so such an item is simply due now.
        handle = queue_.push(MonoClock::now() + std::max(delay, Duration::zero()), std::move(fn));
    }
    cv_.notify_all();
    return handle;
}

bool RunLoopExecutor::runOne(std::unique_lock<std::mutex>& lock, TimePoint wakeLimit) {
    for (;;) {
        if (stopRequested_) return false;
        auto now = MonoClock::now();
        // Only one item runs per call, which lets runUntil check its predicate between items.
        if (auto item = queue_.popDue(now)) {
            lock.unlock();
            item->fn();
            lock.lock();
            return true;
        }
        if (now >= wakeLimit) return false;
        auto next = queue_.nextDue();
        // Sleeps until the next due item or the limit, whichever is sooner; a post or stop wakes
        // it early through notify_all.
        auto until = next ? std::min(*next, wakeLimit) : wakeLimit;
        cv_.wait_until(lock, until);
    }
}

void RunLoopExecutor::run() {
    loopThread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // A stop requested before the loop started is cleared here, so only a stop made while running
    // ends it.
    stopRequested_ = false;
    while (runOne(lock, TimePoint::max())) {
    }
    stopRequested_ = false;
    loopThread_ = std::thread::id{};
}

bool RunLoopExecutor::runUntil(const std::function<bool()>& done, Duration limit) {
    loopThread_ = std::this_thread::get_id();
    auto deadline = MonoClock::now() + limit;
    std::unique_lock lock(mutex_);
    stopRequested_ = false;
    bool ok = false;
    for (;;) {
        lock.unlock();
        ok = done();
        lock.lock();
        if (ok || !runOne(lock, deadline)) break;
    }
    // A last check lets the result reflect changes made while the loop was waiting out the
    // deadline.
    if (!ok) {
        lock.unlock();
        ok = done();
        lock.lock();
    }
    stopRequested_ = false;
    loopThread_ = std::thread::id{};
    return ok;
}

void RunLoopExecutor::runReady() {
    loopThread_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (auto item = queue_.popDue(MonoClock::now())) {
        lock.unlock();
        item->fn();
        lock.lock();
    }
    loopThread_ = std::thread::id{};
}

void RunLoopExecutor::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
}

bool RunLoopExecutor::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

}  // namespace fl
