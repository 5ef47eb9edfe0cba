/*
 * A gate that, while closed, holds threads in passBlocking and coroutines in pass until open or
 * releaseHeld, counting them so a test can wait for a given number to arrive. Each release bumps
 * generation_, which blocked threads watch, and calls the suspended continuations outside the
 * lock.
 */
#include "sim/hold_gate.h"

#include "ports/callback_task.h"

namespace fl::sim {

void HoldGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void HoldGate::open() {
    std::vector<std::function<void(bool)>> resume;
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
        ++generation_;
        resume.swap(suspended_);
    }
    changed_.notify_all();
    for (auto& r : resume) r(true);
}

void HoldGate::releaseHeld() {
    std::vector<std::function<void(bool)>> resume;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // Unlike open, this leaves the gate closed, so later callers are held again.
        resume.swap(suspended_);
    }
    changed_.notify_all();
    for (auto& r : resume) r(true);
}

bool HoldGate::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

int HoldGate::heldCount() const {
    std::lock_guard lock(mutex_);
    return blockedCount_ + static_cast<int>(suspended_.size());
}

bool HoldGate::waitUntilHeld(int n, Duration realLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realLimit,
                             [&] { return blockedCount_ + static_cast<int>(suspended_.size()) >= n; });
}

void HoldGate::passBlocking() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    auto gen = generation_;
    ++blockedCount_;
    changed_.notify_all();
    // Waiting on the generation rather than closed_ lets releaseHeld, which keeps the gate closed,
    // still let this thread out.
    changed_.wait(lock, [&] { return generation_ != gen; });
    --blockedCount_;
}

Task<void> HoldGate::pass() {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) co_return;
    }
    co_await awaitCallback<bool>([this](std::function<void(bool)> resolve) {
        bool runNow = false;
        {
            std::lock_guard lock(mutex_);
            // Checked again because open may have run since the first check; in that case resolve
            // is called outside the lock.
            if (closed_) {
                suspended_.push_back(std::move(resolve));
            } else {
                runNow = true;
            }
        }
        if (runNow) {
            resolve(true);
        } else {
            changed_.notify_all();
        }
    });
}

}  // namespace fl::sim
