#pragma once

#include "ports/process_info.h"
#include "runtime/executor.h"

#include <functional>
#include <optional>

namespace fl::ui {

// The dashboard footer's CPU and memory figures: one sample at `start`, then one every
// POLL_INTERVAL until `stop`. Main executor only; `onSample` runs after each sample.
class PerformanceModel {
public:
    static constexpr Duration POLL_INTERVAL = std::chrono::seconds(2);

    PerformanceModel(Executor& main, ProcessInfo& process) : main_(main), process_(process) {}
    ~PerformanceModel() { stop(); }
    PerformanceModel(const PerformanceModel&) = delete;
    PerformanceModel& operator=(const PerformanceModel&) = delete;

    void setOnSample(std::function<void()> fn) { onSample_ = std::move(fn); }
    void start();
    void stop();
    bool isRunning() const { return timer_.has_value(); }

    double cpuPercent() const { return cpuPercent_; }
    // Resident memory in MiB; 0 when the system does not tell.
    double memoryMB() const { return memoryMB_; }

private:
    void sample();
    void schedule();

    Executor& main_;
    ProcessInfo& process_;
    std::optional<Cancelable> timer_;
    double cpuPercent_ = 0;
    double memoryMB_ = 0;
    std::function<void()> onSample_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl::ui
