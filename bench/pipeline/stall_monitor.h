#pragma once

// Notices when this machine stops running threads on time. One thread per CPU, pinned to it,
// sleeps 1 ms at a time and keeps every sleep that overran by more than the threshold. On a
// shared machine (other builds, a busy virtual-machine host) a latency run that overlaps such a
// stall says more about the machine than about the code it measures.

#include "runtime/clock.h"

#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace fl::bench {

class StallMonitor {
public:
    explicit StallMonitor(Duration threshold = std::chrono::milliseconds(5));
    ~StallMonitor();
    StallMonitor(const StallMonitor&) = delete;
    StallMonitor& operator=(const StallMonitor&) = delete;

    // True when a stall on any CPU overlapped [from, to].
    bool stalledDuring(TimePoint from, TimePoint to) const;
    std::size_t stallCount() const;
    // The longest overrun seen so far.
    Duration worstStall() const;
    std::size_t cpuCount() const { return threads_.size(); }
    // The monitor's own threads, to leave out of per-thread accounting.
    std::vector<int> threadIds() const;

private:
    struct Stall {
        TimePoint from;
        TimePoint to;
    };
    void watch(const std::stop_token& stop, int cpu);

    const Duration threshold_;
    mutable std::mutex mutex_;
    std::vector<Stall> stalls_;
    Duration worst_{};
    std::vector<int> tids_;
    std::vector<std::jthread> threads_;
};

}  // namespace fl::bench
