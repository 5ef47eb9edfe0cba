/*
 * Publishes a shared value to callbacks that run as executor items, never inside set or subscribe.
 * The value and the subscriber list live in one shared State behind a mutex. Both set and
 * subscribe copy what they need under it and post deliveries after releasing it. Ending a
 * Subscription clears the Sub's active flag and removes it through a weak pointer, so it may
 * outlive the Observable.
 */
#pragma once

#include "runtime/executor.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace fl {

// Ends a subscription when destroyed.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, {})) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            reset();
            cancel_ = std::exchange(o.cancel_, {});
        }
        return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
        // The callback is moved out before it is called, so a reset reached again from inside it
        // finds nothing and each cancel runs at most once.
        if (cancel_) std::exchange(cancel_, {})();
    }

private:
    std::function<void()> cancel_;
};

// A value whose changes are published to subscribers. A subscriber first receives the current
// value, then every change, always on the executor. With `removeDuplicates`, setting a value equal
// to the current one publishes nothing.
template <typename T>
class Observable {
public:
    Observable(Executor& executor, T initial, bool removeDuplicates = false)
        : executor_(executor), state_(std::make_shared<State>(std::move(initial))), dedup_(removeDuplicates) {}

    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    void set(T v) {
        std::vector<std::shared_ptr<Sub>> subs;
        {
            std::lock_guard lock(state_->mutex);
            // Duplicate suppression applies only when T supports ==; for other types every set
            // publishes.
            if constexpr (requires { v == v; }) {
                if (dedup_ && state_->value == v) return;
            }
            state_->value = v;
            subs = state_->subs;
        }
        // Deliveries go over a copy of the list, outside the lock, so a subscriber that cancels or
        // subscribes meanwhile cannot invalidate this loop.
        for (auto& s : subs) deliver(s, v);
    }

    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
        auto sub = std::make_shared<Sub>(std::move(fn));
        T current;
        {
            std::lock_guard lock(state_->mutex);
            state_->subs.push_back(sub);
            current = state_->value;
        }
        deliver(sub, current);
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, sub] {
            // Clearing the flag first makes deliveries that are already posted but not yet run
            // skip the callback.
            sub->active.store(false);
            if (auto st = weak.lock()) {
                std::lock_guard lock(st->mutex);
                std::erase(st->subs, sub);
            }
        });
    }

private:
    struct Sub {
        explicit Sub(std::function<void(const T&)> f) : fn(std::move(f)) {}
        std::function<void(const T&)> fn;
        std::atomic<bool> active{true};
    };
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
        std::vector<std::shared_ptr<Sub>> subs;
    };

    void deliver(const std::shared_ptr<Sub>& sub, T v) {
        // Each delivery captures its own copy of the value, so a later set does not change what a
        // queued item reports.
        executor_.post([sub, v = std::move(v)] {
            if (sub->active.load()) sub->fn(v);
        });
    }

    Executor& executor_;
    std::shared_ptr<State> state_;
    bool dedup_;
};

}  // namespace fl
