/*
 * Runs submitted work on a fixed set of threads that share one FIFO queue under a mutex and
 * condition variable. Destruction sets a stop flag, wakes every thread and joins them once the
 * queue has drained.
 */
#include "runtime/worker_pool.h"

namespace fl {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void WorkerPool::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;  // stopping, and everything submitted has run
            work = std::move(work_.front());
            work_.pop_front();
        }
        // Called outside the lock, so other threads can take items while this one runs.
        work();
    }
}

}  // namespace fl
