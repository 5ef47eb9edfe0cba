#pragma once

#include "runtime/async.h"
#include "runtime/task.h"

#include <functional>

namespace fl {

// The body of a pull loop: waits `interval`, runs `sync`, again, until the task is cancelled. A
// wait cut short by cancellation ends the loop without another pull, so nothing reaches the
// backend after the owner stopped it.
inline Task<void> repeatEvery(Duration interval, std::function<Task<void>()> sync) {
    for (;;) {
        if (!co_await sleep(interval)) co_return;
        Task<void> turn = sync();
        co_await std::move(turn);
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    }
}

}  // namespace fl
