/*
 * Simulates time for tests: now_ moves only when a run method advances it, and items run on the
 * calling thread in due order. The clock starts one hour after TimePoint's zero, and wallNow maps
 * that start onto wallStart_. postCount_ and the condition variable let another thread wait for a
 * post.
 */
#include "runtime/virtual_executor.h"

namespace fl {

VirtualExecutor::VirtualExecutor(WallTime wallStart) : now_(TimePoint{} + std::chrono::hours(1)), wallStart_(wallStart) {}

WallTime VirtualExecutor::defaultWallStart() {
    // 2026-01-01T00:00:00Z
    return WallTime{} + std::chrono::seconds(1767225600);
}

Cancelable VirtualExecutor::postAfter(Duration delay, std::function<void()> fn) {
    Cancelable handle;
    {
        std::lock_guard lock(mutex_);
        handle = queue_.push(now_ + std::max(delay, Duration::zero()), std::move(fn));
        ++postCount_;
    }
    posted_.notify_all();
    return handle;
}

TimePoint VirtualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime VirtualExecutor::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallClock::duration>(now_ - (TimePoint{} + std::chrono::hours(1)));
}

std::size_t VirtualExecutor::runDueUpTo(TimePoint limit) {
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    while (auto item = queue_.popDue(limit)) {
        // The clock jumps to each item's due time before the item runs, so the item sees now()
        // equal to its due time.
        if (item->due > now_) now_ = item->due;
        lock.unlock();
        item->fn();
        ++ran;
        lock.lock();
    }
    // With items at +2s and +7s, advance(5s) runs the first at +2s, leaves the second and ends
    // with now_ at +5s.
    if (limit > now_) now_ = limit;
    return ran;
}

std::size_t VirtualExecutor::advance(Duration d) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + d;
    }
    return runDueUpTo(target);
}

// Runs items already due, including ones they post with zero delay, without moving the clock.
std::size_t VirtualExecutor::runUntilIdle() { return runDueUpTo(now()); }

bool VirtualExecutor::runNext() {
    auto due = nextDueTime();
    if (!due) return false;
    runDueUpTo(*due);
    return true;
}

std::optional<TimePoint> VirtualExecutor::nextDueTime() const {
    std::lock_guard lock(mutex_);
    return queue_.nextDue();
}

std::optional<Duration> VirtualExecutor::timeUntilNextDue() const {
    std::lock_guard lock(mutex_);
    auto due = queue_.nextDue();
    if (!due) return std::nullopt;
    return *due - now_;
}

std::size_t VirtualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool VirtualExecutor::waitForPost(Duration realLimit) {
    std::unique_lock lock(mutex_);
    auto seen = postCount_;
    // Also returns true at once when an item is already due, so a waiter does not sleep past work
    // that needs no new post.
    return posted_.wait_for(lock, realLimit, [&] { return postCount_ != seen || queue_.nextDue().value_or(TimePoint::max()) <= now_; });
}

}  // namespace fl
