#pragma once

// Lazy, move-only coroutine tasks. A task starts when it is awaited (or spawned) and resumes its
// awaiter by symmetric transfer when it ends. Errors travel as exceptions through co_await.
// Every task carries a context (its executor and its cancellation token) that the tasks it awaits
// inherit, so `sleep`, `onWorker` and channel waits know where to resume and when to give up.

#include "runtime/executor.h"

#include <cassert>
#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace fl {

// Thrown where a cancelled task cannot produce its value.
struct CancelledError : std::runtime_error {
    CancelledError() : std::runtime_error("cancelled") {}
};

struct TaskContext {
    Executor* executor = nullptr;
    std::stop_token token;
};

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
    TaskContext ctx;
    bool ctxFixed = false;  // set when the context was given explicitly, not inherited
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename P>
TaskContext contextOf(std::coroutine_handle<P> h) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) {
        return h.promise().ctx;
    } else {
        return {};
    }
}

template <typename T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

template <typename T>
struct TaskAwaiter {
    std::coroutine_handle<TaskPromise<T>> h;
    bool await_ready() const noexcept { return !h || h.done(); }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
        if (!h.promise().ctxFixed) h.promise().ctx = contextOf(awaiting);
        h.promise().continuation = awaiting;
        return h;
    }
    T await_resume() {
        if (!h) throw std::logic_error("awaited an empty task");
        return h.promise().take();
    }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using value_type = T;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const { return static_cast<bool>(h_); }

    // Gives the task its own context instead of inheriting the awaiter's.
    Task&& withContext(TaskContext ctx) && {
        h_.promise().ctx = std::move(ctx);
        h_.promise().ctxFixed = true;
        return std::move(*this);
    }

    auto operator co_await() && noexcept { return detail::TaskAwaiter<T>{h_}; }

    // For the runtime's own drivers.
    Handle release() { return std::exchange(h_, {}); }

private:
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_;
};

namespace detail {
template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// Reads the awaiting task's context without suspending.
struct ContextAwaiter {
    TaskContext ctx;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        ctx = contextOf(h);
        return false;
    }
    TaskContext await_resume() noexcept { return ctx; }
};

struct CancelledAwaiter {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        cancelled = contextOf(h).token.stop_requested();
        return false;
    }
    bool await_resume() const noexcept { return cancelled; }
};
}  // namespace detail

// co_await currentContext() -> the running task's executor and cancellation token.
inline detail::ContextAwaiter currentContext() { return {}; }
// co_await isCancelled() -> whether cancellation of the running task was requested.
inline detail::CancelledAwaiter isCancelled() { return {}; }

}  // namespace fl
