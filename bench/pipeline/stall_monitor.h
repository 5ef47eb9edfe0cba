#pragma once

// Notices when this machine stops running threads on time. One thread per CPU, pinned to it,
// sleeps `tick` at a time and keeps every sleep that overran by more than `threshold`. On a
// shared machine (other builds, a busy virtual-machine host) a latency run that overlaps such a
// stall says more about the machine than about the code it measures. The tick is kept coarse:
// frequent wake-ups keep idle CPUs from sleeping and would speed up what is being measured.

#include "runtime/clock.h"

#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace fl::bench {

class StallMonitor {
public:
    StallMonitor(Duration tick, Duration threshold);
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    // True when a stall on any CPU overlapped [from, to].
    bool stalledDuring(TimePoint from, TimePoint to) const;
    std::size_t stallCount() const;
    // The longest overrun seen so far.
    Duration worstStall() const;
    std::size_t cpuCount() const { return threads_.size(); }
    Duration tick() const { return tick_; }
    Duration threshold() const { return threshold_; }
    // The monitor's own threads, to leave out of per-thread accounting.
    std::vector<int> threadIds() const;

private:
    struct Stall {
        TimePoint from;
        TimePoint to;
    };
    void watch(const std::stop_token& stop, int cpu);

    const Duration tick_;
    const Duration threshold_;
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    Duration worst_{};
    std::vector<int> tids_;
    std::vector<std::jthread> threads_;
};

}  // namespace fl::bench
