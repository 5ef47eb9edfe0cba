#pragma once

#include "runtime/executor.h"
#include "runtime/timer_queue.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace fl {

// An executor whose clock moves only when the test moves it. Items run on the thread that calls
// advance()/runUntilIdle(). Posting is thread-safe, so worker threads can hand results back.
class VirtualExecutor : public Executor {
public:
    // The wall clock starts at 2026-01-01T00:00:00Z unless given.
    explicit VirtualExecutor(WallTime wallStart = defaultWallStart());

    Cancelable postAfter(Duration delay, std::function<void()> fn) override;
    TimePoint now() const override;
    WallTime wallNow() const override;

    // Moves the clock forward by `d`, running every item due on the way at its own due time
    // (items posted meanwhile for earlier times included). Returns the number of items run.
    std::size_t advance(Duration d);
    // Runs everything due at the current time, including what those items post for now.
    std::size_t runUntilIdle();
    // Advances straight to the next due item and runs it (and whatever is then due), if any.
    bool runNext();
    std::optional<TimePoint> nextDueTime() const;
    std::optional<Duration> timeUntilNextDue() const;
    std::size_t pendingCount() const;
    // Blocks in real time until some thread posts, or until `realLimit`; for results coming back
    // from worker threads. Returns false on the limit.
    bool waitForPost(Duration realLimit);

    static WallTime defaultWallStart();

private:
    std::size_t runDueUpTo(TimePoint limit);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    mutable detail::TimerQueue queue_;
    TimePoint now_{};
    WallTime wallStart_;
    std::uint64_t postCount_ = 0;
};

}  // namespace fl
