#pragma once

#include "runtime/task.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace fl {

// Unbounded single-producer, single-consumer stream. `yield` and `finish` never block and may be
// called from any thread; the consumer awaits `next()` inside a task and is resumed on its own
// executor. Share it through std::shared_ptr between the two sides.
template <typename T>
class AsyncChannel : public std::enable_shared_from_this<AsyncChannel<T>> {
public:
    static std::shared_ptr<AsyncChannel> create() { return std::shared_ptr<AsyncChannel>(new AsyncChannel()); }

    // Returns false (and drops the value) once the channel is finished.
    bool yield(T value) {
        std::unique_lock lock(mutex_);
        if (finished_) return false;
        items_.push_back(std::move(value));
        wakeLocked(lock);
        return true;
    }

    void finish() {
        std::unique_lock lock(mutex_);
        finished_ = true;
        wakeLocked(lock);
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    struct NextAwaiter;
    // co_await next() -> the next value in order, or nullopt once the channel is finished and
    // drained, or when the consuming task is cancelled.
    NextAwaiter next() { return NextAwaiter{this->shared_from_this(), std::nullopt}; }

    struct Wake {
        std::shared_ptr<AsyncChannel> ch;
        void operator()() const noexcept {
            std::unique_lock lock(ch->mutex_);
            ch->cancelled_ = true;
            ch->wakeLocked(lock);
        }
    };

    struct NextAwaiter {
        std::shared_ptr<AsyncChannel> ch;
        std::optional<std::stop_callback<Wake>> onStop;

        bool await_ready() const noexcept { return false; }
        template <typename P>
        bool await_suspend(std::coroutine_handle<P> h) {
            TaskContext ctx = detail::contextOf(h);
            {
                std::lock_guard lock(ch->mutex_);
                if (!ch->items_.empty() || ch->finished_ || ctx.token.stop_requested()) return false;
                if (!ctx.executor) throw std::logic_error("channel wait outside an executor");
                ch->waiter_ = h;
                ch->executor_ = ctx.executor;
                ch->cancelled_ = false;
            }
            onStop.emplace(ctx.token, Wake{ch});
            return true;
        }
        std::optional<T> await_resume() {
            onStop.reset();
            std::lock_guard lock(ch->mutex_);
            ch->waiter_ = {};
            if (ch->cancelled_) {
                ch->cancelled_ = false;
                return std::nullopt;
            }
            if (ch->items_.empty()) return std::nullopt;
            T v = std::move(ch->items_.front());
            ch->items_.pop_front();
            return v;
        }
    };

private:
    AsyncChannel() = default;

    void wakeLocked(std::unique_lock<std::mutex>& lock) {
        if (!waiter_) return;
        auto h = std::exchange(waiter_, {});
        Executor* ex = executor_;
        lock.unlock();
        ex->post([h] { h.resume(); });
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::coroutine_handle<> waiter_;
    Executor* executor_ = nullptr;
};

}  // namespace fl
