#pragma once

#include "runtime/task.h"

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace fl {

namespace detail {
template <typename R>
struct HopAwaiter {
    HopAwaiter(Executor* t, std::function<R()> f) : target(t), fn(std::move(f)) {}
    Executor* target;
    std::function<R()> fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;

    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        Executor* home = contextOf(h).executor;
        if (!home) throw std::logic_error("runOn outside an executor");
        std::coroutine_handle<> resume = h;
        target->post([this, home, resume] {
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

// Runs `fn` on `target` (a serial queue that owns some resource) and resumes on the awaiting
// task's executor with its result or error. Not interrupted by cancellation: the task waits.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> runOn(Executor& target, F fn) {
    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    detail::HopAwaiter<R> awaiter(&target, std::function<R()>(std::move(fn)));
    co_return co_await awaiter;
}

}  // namespace fl
