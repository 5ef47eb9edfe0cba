#pragma once

#include "runtime/clock.h"

#include <optional>

namespace fl {

// The time by which the current thread must have answered, for code that cannot be late (an
// input tap's callback: past its deadline the event goes through unexamined and the tap is
// switched off). Services that wait (on a lock, on another process) shorten their waits to it
// and give up rather than make the caller late. Scoped and nesting: the earlier deadline holds.
class CallDeadline {
public:
    explicit CallDeadline(TimePoint until) : previous_(slot()) {
        if (!slot() || until < *slot()) slot() = until;
    }
    ~CallDeadline() { slot() = previous_; }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // The current thread's deadline, if it has one.
    static std::optional<TimePoint> current() { return slot(); }

    // `until`, brought forward to the current thread's deadline.
    static TimePoint bound(TimePoint until) {
        const auto d = slot();
        return d && *d < until ? *d : until;
    }

private:
    static std::optional<TimePoint>& slot() {
        thread_local std::optional<TimePoint> deadline;
        return deadline;
    }
    std::optional<TimePoint> previous_;
};

}  // namespace fl
