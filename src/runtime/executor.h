#pragma once

#include "runtime/clock.h"

#include <atomic>
#include <functional>
#include <memory>

namespace fl {

// Handle of one posted item. Cancelling is thread-safe; an item that has already started runs on.
class Cancelable {
public:
    Cancelable() = default;
    explicit Cancelable(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    void cancel() const {
        if (flag_) flag_->store(true);
    }
    bool isCancelled() const { return flag_ && flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Contract: `postAfter` may be called from any thread; the function runs later on the executor's
// own thread, never inside `postAfter`. Items due at the same time run in the order they were
// posted. `now()` is monotonic; `wallNow()` is UTC. Components read time only through these.
class Executor {
public:
    virtual ~Executor() = default;
    virtual Cancelable postAfter(Duration delay, std::function<void()> fn) = 0;
    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;

    Cancelable post(std::function<void()> fn) { return postAfter(Duration::zero(), std::move(fn)); }
};

}  // namespace fl
