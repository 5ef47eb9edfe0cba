/*
 * Polls the process's CPU and memory use on a chain of timers. Each sample schedules the next one
 * until stop clears timer_.
 */
#include "ui/performance_model.h"

namespace fl::ui {

void PerformanceModel::start() {
    if (timer_) return;
    sample();
    schedule();
}

void PerformanceModel::stop() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
}

void PerformanceModel::schedule() {
    timer_ = main_.postAfter(POLL_INTERVAL, [this, alive = std::weak_ptr<bool>(alive_)] {
        // A dead weak pointer stops a timer that fires after destruction; an empty timer_ stops
        // one that fires after stop.
        if (!alive.lock() || !timer_) return;
        sample();
        schedule();
    });
}

void PerformanceModel::sample() {
    cpuPercent_ = process_.cpuUsagePercent().value_or(0);
    memoryMB_ = static_cast<double>(process_.residentMemoryBytes().value_or(0)) / 1048576.0;
    if (onSample_) onSample_();
}

}  // namespace fl::ui
