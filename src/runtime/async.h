#pragma once

// Operations on tasks: sleeping, starting detached tasks, deadlines and blocking work.

#include "runtime/task.h"
#include "runtime/worker_pool.h"

#include <memory>
#include <mutex>
#include <optional>

namespace fl {

struct TimeoutError : std::runtime_error {
    TimeoutError() : std::runtime_error("operation timed out") {}
};

namespace detail {

// A coroutine that owns itself: it starts when resumed and frees its frame when it ends.
struct DetachedPromise;
struct DetachedTask {
    using promise_type = DetachedPromise;
    std::coroutine_handle<DetachedPromise> h;
};
struct DetachedPromise : PromiseBase {
    DetachedTask get_return_object() noexcept {
        return {std::coroutine_handle<DetachedPromise>::from_promise(*this)};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
};

struct SleepState {
    std::atomic<bool> settled{false};
    bool cancelled = false;
    std::coroutine_handle<> h;
    Executor* executor = nullptr;
    Cancelable timer;
};

struct SleepWake {
    std::shared_ptr<SleepState> st;
    void operator()() const noexcept {
        if (st->settled.exchange(true)) return;
        st->cancelled = true;
        st->timer.cancel();
        auto s = st;
        s->executor->post([s] { s->h.resume(); });
    }
};

struct SleepAwaiter {
    explicit SleepAwaiter(Duration d) : delay(d) {}
    Duration delay;
    std::shared_ptr<SleepState> st = std::make_shared<SleepState>();
    std::optional<std::stop_callback<SleepWake>> onStop;

    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        TaskContext ctx = contextOf(h);
        if (!ctx.executor) throw std::logic_error("sleep outside an executor");
        if (ctx.token.stop_requested()) {
            st->cancelled = true;
            return false;
        }
        st->h = h;
        st->executor = ctx.executor;
        auto s = st;
        st->timer = ctx.executor->postAfter(delay, [s] {
            if (!s->settled.exchange(true)) s->h.resume();
        });
        onStop.emplace(ctx.token, SleepWake{st});
        return true;
    }
    // True when the whole delay elapsed, false when cancellation woke it early.
    bool await_resume() {
        onStop.reset();
        return !st->cancelled;
    }
};

}  // namespace detail

// co_await sleep(d) -> true after `d` on the task's executor, false at once when the task is
// (or gets) cancelled.
[[nodiscard]] inline detail::SleepAwaiter sleep(Duration d) { return detail::SleepAwaiter(d); }

// ---- spawn ---------------------------------------------------------------------------------

namespace detail {
template <typename T>
struct SpawnState {
    std::stop_source stop;
    std::atomic<bool> done{false};
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

template <typename T>
DetachedTask driveSpawned(Task<T> task, std::shared_ptr<SpawnState<T>> st) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            st->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        st->error = std::current_exception();
    }
    st->done.store(true, std::memory_order_release);
}
}  // namespace detail

// Handle of a spawned task: cancel it (from any thread), or read its outcome once done.
template <typename T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> st) : st_(std::move(st)) {}

    void cancel() const {
        if (st_) st_->stop.request_stop();
    }
    bool valid() const { return static_cast<bool>(st_); }
    bool done() const { return st_ && st_->done.load(std::memory_order_acquire); }
    bool failed() const { return done() && st_->error; }
    std::exception_ptr error() const { return done() ? st_->error : nullptr; }
    // The result of a finished task; rethrows its error. Throws std::logic_error while it runs.
    decltype(auto) get() const {
        if (!done()) throw std::logic_error("task has not finished");
        if (st_->error) std::rethrow_exception(st_->error);
        if constexpr (!std::is_void_v<T>) return (*st_->value);
    }

private:
    std::shared_ptr<detail::SpawnState<T>> st_;
};

// Starts `task` on `ex` (it begins at the executor's next turn) as a detached task with its own
// cancellation source.
template <typename T>
TaskHandle<T> spawn(Executor& ex, Task<T> task) {
    auto st = std::make_shared<detail::SpawnState<T>>();
    auto driver = detail::driveSpawned(std::move(task), st);
    driver.h.promise().ctx = TaskContext{&ex, st->stop.get_token()};
    auto h = driver.h;
    ex.post([h] { h.resume(); });
    return TaskHandle<T>(st);
}

// ---- withTimeout ---------------------------------------------------------------------------

namespace detail {

template <typename T>
struct RaceGroup {
    std::stop_source opStop;
    std::stop_source timerStop;
    Executor* executor = nullptr;
    int ended = 0;
    bool decided = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    void childEnded() {
        if (++ended == 2 && waiter) {
            auto w = std::exchange(waiter, {});
            executor->post([w] { w.resume(); });
        }
    }
};

template <typename T>
struct StopBoth {
    std::shared_ptr<RaceGroup<T>> g;
    void operator()() const noexcept {
        g->opStop.request_stop();
        g->timerStop.request_stop();
    }
};

template <typename T>
DetachedTask raceOperation(Task<T> op, std::shared_ptr<RaceGroup<T>> g) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            if (!g->decided) g->value = true;
        } else {
            auto v = co_await std::move(op);
            if (!g->decided) g->value.emplace(std::move(v));
        }
        if (!g->decided) {
            g->decided = true;
            g->timerStop.request_stop();
        }
    } catch (...) {
        if (!g->decided) {
            g->decided = true;
            g->error = std::current_exception();
            g->timerStop.request_stop();
        }
    }
    g->childEnded();
}

template <typename T>
DetachedTask raceTimer(Duration d, std::shared_ptr<RaceGroup<T>> g) {
    bool elapsed = co_await sleep(d);
    if (!g->decided) {
        g->decided = true;
        g->error = elapsed ? std::make_exception_ptr(TimeoutError{}) : std::make_exception_ptr(CancelledError{});
        g->opStop.request_stop();
    }
    g->childEnded();
}

// Has a constructor on purpose: GCC 12 destroys a brace-initialised aggregate co_await operand
// twice, which released the group one time too many.
template <typename T>
struct GroupEnd {
    explicit GroupEnd(std::shared_ptr<RaceGroup<T>> group) : g(std::move(group)) {}
    std::shared_ptr<RaceGroup<T>> g;
    bool await_ready() const noexcept { return g->ended == 2; }
    void await_suspend(std::coroutine_handle<> h) noexcept { g->waiter = h; }
    void await_resume() const noexcept {}
};

}  // namespace detail

// Runs `op` against a deadline. The first of the two to finish decides: the operation's value or
// error, or TimeoutError. The loser is cancelled, and this returns only after both have ended, so
// an operation that ignores cancellation is awaited to its end.
template <typename T>
Task<T> withTimeout(Duration deadline, Task<T> op) {
    TaskContext ctx = co_await currentContext();
    if (!ctx.executor) throw std::logic_error("withTimeout outside an executor");
    auto g = std::make_shared<detail::RaceGroup<T>>();
    g->executor = ctx.executor;
    std::stop_callback<detail::StopBoth<T>> link(ctx.token, detail::StopBoth<T>{g});

    auto opDriver = detail::raceOperation(std::move(op), g);
    opDriver.h.promise().ctx = TaskContext{ctx.executor, g->opStop.get_token()};
    auto timerDriver = detail::raceTimer(deadline, g);
    timerDriver.h.promise().ctx = TaskContext{ctx.executor, g->timerStop.get_token()};
    timerDriver.h.resume();
    opDriver.h.resume();

    co_await detail::GroupEnd<T>{g};
    if (g->error) std::rethrow_exception(g->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*g->value);
}

// ---- work elsewhere ------------------------------------------------------------------------

namespace detail {
// Hands `fn` to `submit` (a worker pool, or the executor that owns some resource) and resumes the
// awaiting task on its own executor with the result or error.
template <typename R>
struct OffloadAwaiter {
    using Submit = std::function<void(std::function<void()>)>;
    OffloadAwaiter(Submit s, std::function<R()> f) : submit(std::move(s)), fn(std::move(f)) {}
    Submit submit;
    std::function<R()> fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        Executor* home = contextOf(h).executor;
        if (!home) throw std::logic_error("offloaded work awaited outside an executor");
        std::coroutine_handle<> resume = h;
        submit([this, home, resume] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            home->post([resume] { resume.resume(); });
        });
    }
    R await_resume() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
};
}  // namespace detail

// Runs blocking `fn` on the pool and resumes on the task's executor with its result or error.
// The work is not interrupted by cancellation; the task waits for it.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> onWorker(WorkerPool& pool, F fn) {
    // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
    detail::OffloadAwaiter<R> awaiter([&pool](std::function<void()> work) { pool.submit(std::move(work)); },
                                      std::function<R()>(std::move(fn)));
    co_return co_await awaiter;
}

// Runs `fn` on `target` (a serial queue that owns some resource) and resumes on the awaiting
// task's executor with its result or error. Not interrupted by cancellation: the task waits.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> runOn(Executor& target, F fn) {
    detail::OffloadAwaiter<R> awaiter([&target](std::function<void()> work) { target.post(std::move(work)); },
                                      std::function<R()>(std::move(fn)));
    co_return co_await awaiter;
}

}  // namespace fl
