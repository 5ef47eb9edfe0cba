#pragma once

#include "runtime/task.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace fl {

namespace detail {
template <typename T>
struct CallbackState {
    std::mutex mutex{};
    bool resolved = false;
    bool suspended = false;
    std::optional<T> value{};
    std::coroutine_handle<> handle{};
    Executor* executor = nullptr;
};

template <typename T>
struct CallbackAwaiter {
    std::function<void(std::function<void(T)>)> start;
    std::shared_ptr<CallbackState<T>> st = std::make_shared<CallbackState<T>>();

    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        Executor* ex = contextOf(h).executor;
        if (!ex) throw std::logic_error("awaitCallback outside an executor");
        st->handle = h;
        st->executor = ex;
        std::weak_ptr<CallbackState<T>> weak = st;
        auto state = st;
        start([state](T v) {
            std::lock_guard lock(state->mutex);
            if (state->resolved) return;
            state->resolved = true;
            state->value.emplace(std::move(v));
            if (state->suspended) {
                auto resume = state->handle;
                state->executor->post([resume] { resume.resume(); });
            }
        });
        std::lock_guard lock(st->mutex);
        if (st->resolved) return false;  // answered inside start: continue at once
        st->suspended = true;
        return true;
    }
    T await_resume() { return std::move(*st->value); }
};
}  // namespace detail

// Turns a callback-style platform call into a task: `start` receives a resolver to call exactly
// once, from any thread (later calls are ignored). The task resumes on its own executor. It is
// not cancellable: the port guarantees an answer (with its own time-out), so the caller's
// deadline handling stays in the core.
template <typename T>
Task<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
    // A named awaiter: GCC 12 destroys a temporary awaiter twice inside `co_return co_await`.
    detail::CallbackAwaiter<T> awaiter{std::move(start)};
    T value = co_await awaiter;
    co_return value;
}

}  // namespace fl
