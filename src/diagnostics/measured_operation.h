#pragma once

// Runs an operation under a telemetry phase: success forgets the phase's last report, failure
// reports how long it took and why, then passes the error on.

#include "diagnostics/telemetry_reporter.h"
#include "runtime/task.h"

#include <exception>
#include <string>
#include <string_view>

namespace fl {

// "Failed after 1.500s. Error: <description>"
std::string timedFailureMessage(double elapsedSeconds, std::string_view description);
// The text an error shows in messages: what() for standard exceptions.
std::string describeError(const std::exception_ptr& error);

namespace detail {
inline TimePoint measuringNow(const TaskContext& ctx) { return ctx.executor ? ctx.executor->now() : MonoClock::now(); }
}  // namespace detail

template <typename T>
Task<T> measured(TelemetryReporter& telemetry, std::string phase, Task<T> operation) {
    const TaskContext ctx = co_await currentContext();
    const TimePoint start = detail::measuringNow(ctx);
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            telemetry.clearPhase(phase);
            co_return;
        } else {
            T value = co_await std::move(operation);
            telemetry.clearPhase(phase);
            co_return value;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const double elapsed = toSeconds(detail::measuringNow(ctx) - start);
    telemetry.report(timedFailureMessage(elapsed, describeError(failure)), phase);
    std::rethrow_exception(failure);
}

}  // namespace fl
