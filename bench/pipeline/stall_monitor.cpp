/*
 * Starts one watcher thread per CPU this process may run on, each pinned to that CPU. Every
 * watcher sleeps one tick at a time and records each sleep that overran by more than the threshold
 * as a stall interval, keeping the worst overrun seen. The intervals, thread ids and worst value
 * share one mutex, so queries can run while the watchers append. The constructor returns only
 * after every watcher has registered its id, and the destructor stops and joins all of them.
 */
#include "stall_monitor.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <latch>

namespace fl::bench {

StallMonitor::StallMonitor(Duration tick, Duration threshold) : tick_(tick), threshold_(threshold) {
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
    }
    // When the affinity query fails or finds no CPU, a single watcher runs with cpu -1 and stays
    // unpinned.
    if (cpus.empty()) cpus.push_back(-1);  // unpinned
    // threadIds() is complete once the constructor returns.
    std::latch registered(static_cast<std::ptrdiff_t>(cpus.size()));
    for (int cpu : cpus) {
        threads_.emplace_back([this, cpu, &registered](const std::stop_token& stop) {
            {
                std::lock_guard lock(mutex_);
                tids_.push_back(static_cast<int>(gettid()));
            }
            registered.count_down();
            watch(stop, cpu);
        });
    }
    // The latch lives on this stack, so waiting here keeps it alive until every thread has counted
    // down.
    registered.wait();
}

StallMonitor::~StallMonitor() {
    for (auto& t : threads_) t.request_stop();
    for (auto& t : threads_) t.join();
}

void StallMonitor::watch(const std::stop_token& stop, int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    while (!stop.stop_requested()) {
        const TimePoint before = MonoClock::now();
        std::this_thread::sleep_for(tick_);
        const TimePoint after = MonoClock::now();
        // With a tick of 10 ms, waking 16 ms later is a 6 ms overrun, which counts as a stall when
        // the threshold is 5 ms.
        const Duration overrun = after - before - tick_;
        if (overrun <= threshold_) continue;
        std::lock_guard lock(mutex_);
        stalls_.push_back({before, after});
        worst_ = std::max(worst_, overrun);
    }
}

bool StallMonitor::stalledDuring(TimePoint from, TimePoint to) const {
    std::lock_guard lock(mutex_);
    // Two intervals overlap when each starts before the other ends; intervals that only touch at
    // an endpoint do not count.
    return std::any_of(stalls_.begin(), stalls_.end(), [&](const Stall& s) { return s.from < to && s.to > from; });
}

std::vector<int> StallMonitor::threadIds() const {
    std::lock_guard lock(mutex_);
    return tids_;
}

std::size_t StallMonitor::stallCount() const {
    std::lock_guard lock(mutex_);
    return stalls_.size();
}

Duration StallMonitor::worstStall() const {
    std::lock_guard lock(mutex_);
    return worst_;
}

}  // namespace fl::bench
