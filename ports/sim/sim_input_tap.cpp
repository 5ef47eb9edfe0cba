/*
 * Simulated input taps: each tap sits in an id-ordered map with its own mutex, condition variable
 * and work queue. dispatchUserEvent and the simulate helpers snapshot the live taps and hand each
 * piece of work to runOnTap. In synchronous delivery runOnTap calls the work inline; otherwise it
 * queues the work for runCurrentThreadLoop on the tap's thread and waits up to the time limit. The
 * global mutex guards settings and the map, and each tap's mutex guards its flags and queue. When
 * both are held, the global one is taken first.
 */
#include "sim/sim_input_tap.h"

#include <future>

namespace fl::sim {

// Shared between the map and any thread still using it, so a released tap stays valid for a loop
// or dispatch in progress; detached ends the loop, and running is true only between loop start and
// exit.
struct SimInputTap::Tap {
    TapId id = 0;
    InputEventMask mask = 0;
    TapCallback callback;
    TapLoopObserver observer;
    TapInterestFilter interest;
    bool enabled = false;
    bool running = false;
    bool detached = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
};

SimInputTap::~SimInputTap() {
    std::lock_guard lock(mutex_);
    for (auto& [id, tap] : taps_) {
        std::lock_guard tl(tap->mutex);
        // Detaching every remaining tap lets any parked runCurrentThreadLoop return.
        tap->detached = true;
        tap->wake.notify_all();
    }
}

std::shared_ptr<SimInputTap::Tap> SimInputTap::find(TapId id) const {
    std::lock_guard lock(mutex_);
    auto it = taps_.find(id);
    return it == taps_.end() ? nullptr : it->second;
}

std::optional<TapId> SimInputTap::createTap(InputEventMask mask, TapCallback callback) {
    std::lock_guard lock(mutex_);
    // A refused creation uses up no id and leaves the created count alone.
    if (!creationAllowed_) return std::nullopt;
    auto tap = std::make_shared<Tap>();
    // Ids start at 1 and only grow, so the map's order is creation order, which is the order
    // dispatch walks.
    tap->id = nextId_++;
    tap->mask = mask;
    tap->callback = std::move(callback);
    taps_[tap->id] = tap;
    ++created_;
    return tap->id;
}

void SimInputTap::attachToCurrentThread(TapId id, TapLoopObserver observer) {
    if (auto tap = find(id)) {
        std::lock_guard lock(tap->mutex);
        tap->observer = std::move(observer);
    }
}

void SimInputTap::setTapEnabled(TapId id, bool enabled) {
    if (auto tap = find(id)) {
        {
            std::lock_guard lock(tap->mutex);
            tap->enabled = enabled;
        }
        // Enabling may satisfy waitUntilListening; the tap lock is dropped before the global one
        // is taken, keeping the global-then-tap order.
        std::lock_guard lock(mutex_);
        listening_.notify_all();
    }
}

void SimInputTap::runCurrentThreadLoop(TapId id) {
    auto tap = find(id);
    if (!tap) return;
    TapLoopObserver observer;
    {
        std::lock_guard lock(tap->mutex);
        // A tap detached before its loop starts reports neither entry nor exit.
        if (tap->detached) return;
        observer = tap->observer;
    }
    // Entry is reported before running is set, so waitUntilListening cannot return before the
    // observer has seen entry.
    if (observer) observer(TapLoopActivity::entry);
    {
        std::lock_guard lock(tap->mutex);
        tap->running = true;
    }
    {
        std::lock_guard lock(mutex_);
        listening_.notify_all();
    }
    std::unique_lock lock(tap->mutex);
    while (true) {
        // Detach wins even with work still queued; that work is dropped below.
        tap->wake.wait(lock, [&] { return tap->detached || !tap->work.empty(); });
        if (tap->detached) break;
        auto item = std::move(tap->work.front());
        tap->work.pop_front();
        // Work runs unlocked so a callback can call back into this tap, such as enabling or
        // detaching it, without deadlocking on its mutex.
        lock.unlock();
        item();
        lock.lock();
    }
    tap->running = false;
    // Work that will never run: dropping it breaks its promise, so a waiting sender goes on at
    // once (the event passes) instead of waiting out the time limit.
    auto dropped = std::move(tap->work);
    tap->work.clear();
    lock.unlock();
    // Destroying the queued closures after unlocking releases their broken promises and captured
    // state without the tap mutex held.
    dropped.clear();
    if (observer) observer(TapLoopActivity::exit);
}

void SimInputTap::detachFromLoop(TapId id) {
    if (auto tap = find(id)) {
        std::lock_guard lock(tap->mutex);
        tap->detached = true;
        tap->wake.notify_all();
    }
}

void SimInputTap::releaseTap(TapId id) {
    std::shared_ptr<Tap> tap;
    {
        std::lock_guard lock(mutex_);
        auto it = taps_.find(id);
        if (it == taps_.end()) return;
        tap = it->second;
        // Taken out of the map first, so no later dispatch finds it; a loop still running on it is
        // woken to exit.
        taps_.erase(it);
    }
    std::lock_guard lock(tap->mutex);
    tap->enabled = false;
    tap->detached = true;
    tap->wake.notify_all();
}

void SimInputTap::setInterestFilter(TapId id, TapInterestFilter filter) {
    if (auto tap = find(id)) {
        std::lock_guard lock(tap->mutex);
        tap->interest = std::move(filter);
    }
}

std::optional<bool> SimInputTap::interestedIn(TapId id, Pid pid) const {
    auto tap = find(id);
    if (!tap) return std::nullopt;
    TapInterestFilter filter;
    {
        std::lock_guard lock(tap->mutex);
        filter = tap->interest;
    }
    if (!filter) return std::nullopt;
    return filter(pid);
}

void SimInputTap::setDelivery(TapDelivery delivery) {
    std::lock_guard lock(mutex_);
    delivery_ = delivery;
}

void SimInputTap::setCreationAllowed(bool allowed) {
    std::lock_guard lock(mutex_);
    creationAllowed_ = allowed;
}

void SimInputTap::setCallbackTimeLimit(Duration limit) {
    std::lock_guard lock(mutex_);
    timeLimit_ = limit;
}

bool SimInputTap::waitUntilListening(Duration realLimit) {
    std::unique_lock lock(mutex_);
    // Rechecked whenever setTapEnabled or a loop start notifies listening_; returns false when the
    // real-time limit runs out first.
    return listening_.wait_for(lock, realLimit, [&] {
        for (auto& [id, tap] : taps_) {
            std::lock_guard tl(tap->mutex);
            if (tap->enabled && tap->running) return true;
        }
        return false;
    });
}

bool SimInputTap::isEnabled(TapId id) const {
    auto tap = find(id);
    if (!tap) return false;
    std::lock_guard lock(tap->mutex);
    return tap->enabled;
}

bool SimInputTap::isLoopRunning(TapId id) const {
    auto tap = find(id);
    if (!tap) return false;
    std::lock_guard lock(tap->mutex);
    return tap->running;
}

int SimInputTap::liveTapCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taps_.size());
}

int SimInputTap::createdTapCount() const {
    std::lock_guard lock(mutex_);
    return created_;
}

bool SimInputTap::runOnTap(const std::shared_ptr<Tap>& tap, const std::function<void()>& fn) {
    TapDelivery delivery;
    Duration limit;
    {
        std::lock_guard lock(mutex_);
        delivery = delivery_;
        limit = timeLimit_;
    }
    // Synchronous work runs on the caller and always counts as in time, whatever the limit.
    if (delivery == TapDelivery::synchronous) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
        std::lock_guard lock(tap->mutex);
        if (!tap->running || tap->detached) {
            // No loop to run on: the event goes by untouched, as a tap without a loop sees nothing.
            return true;
        }
        // A dropped queue entry breaks this promise; its future then becomes ready, so wait_for
        // reports the work as finished.
        tap->work.push_back([fn, done] {
            fn();
            done->set_value();
        });
        tap->wake.notify_all();
    }
    // On timeout the work stays queued and may still run later, writing into the shared state it
    // captured.
    return future.wait_for(limit) == std::future_status::ready;
}

TapVerdict SimInputTap::dispatchUserEvent(const InputEvent& event) {
    std::vector<std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, tap] : taps_) taps.push_back(tap);
    }
    for (auto& tap : taps) {
        TapCallback callback;
        TapLoopObserver observer;
        {
            std::lock_guard lock(tap->mutex);
            // Disabled taps and taps whose mask lacks the event's bit are skipped without any loop
            // notice.
            if (!tap->enabled || !(tap->mask & eventMaskBit(event.type))) continue;
            callback = tap->callback;
            observer = tap->observer;
        }
        // Starts as pass, so a tap with no running loop, or whose work was dropped, lets the event
        // through.
        auto verdict = std::make_shared<TapVerdict>(TapVerdict::pass);
        bool inTime = runOnTap(tap, [observer, callback, verdict, event] {
            if (observer) observer(TapLoopActivity::afterWaiting);
            *verdict = callback(event);
            if (observer) observer(TapLoopActivity::beforeWaiting);
        });
        // The late tap is switched off and sent a notice with zeroed fields; its verdict is
        // ignored and the next tap is asked.
        if (!inTime) {
            {
                std::lock_guard lock(tap->mutex);
                tap->enabled = false;
            }
            InputEvent notice{InputEventType::tapDisabledByTimeout, 0, 0, 0, 0, {}};
            runOnTap(tap, [callback, notice] { callback(notice); });
            continue;
        }
        // The first swallow stops the chain, so later taps never see the event.
        if (*verdict == TapVerdict::swallow) return TapVerdict::swallow;
    }
    return TapVerdict::pass;
}

void SimInputTap::simulateTapDisabled(InputEventType notice) {
    std::vector<std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, tap] : taps_) taps.push_back(tap);
    }
    InputEvent ev{notice, 0, 0, 0, 0, {}};
    for (auto& tap : taps) {
        TapCallback callback;
        TapLoopObserver observer;
        {
            std::lock_guard lock(tap->mutex);
            // Each tap is switched off before its callback sees the notice; taps already off are
            // not told.
            if (!tap->enabled) continue;
            tap->enabled = false;
            callback = tap->callback;
            observer = tap->observer;
        }
        runOnTap(tap, [observer, callback, ev] {
            if (observer) observer(TapLoopActivity::afterWaiting);
            callback(ev);
            if (observer) observer(TapLoopActivity::beforeWaiting);
        });
    }
}

void SimInputTap::simulateLoopWakes(int count) {
    std::vector<std::shared_ptr<Tap>> taps;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, tap] : taps_) taps.push_back(tap);
    }
    for (auto& tap : taps) {
        TapLoopObserver observer;
        {
            std::lock_guard lock(tap->mutex);
            observer = tap->observer;
        }
        // Each wake is a separate runOnTap, so in tapThread mode the caller may wait up to the
        // limit once per wake.
        if (!observer) continue;
        for (int i = 0; i < count; ++i) {
            runOnTap(tap, [observer] {
                observer(TapLoopActivity::afterWaiting);
                observer(TapLoopActivity::beforeWaiting);
            });
        }
    }
}

}  // namespace fl::sim
