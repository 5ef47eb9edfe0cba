#pragma once

#include "ports/process_info.h"
#include "ports/screens.h"
#include "ports/signal_watcher.h"
#include "runtime/executor.h"

#include <memory>
#include <string>
#include <thread>

namespace fl::linux_port {

// CPU percent of one core from two readings of this process's CPU time, capped at 100.
double cpuPercentBetween(double cpuSeconds0, double cpuSeconds1, double wallSeconds);
// "PRETTY_NAME" of an os-release text, unquoted.
std::optional<std::string> prettyNameFromOsRelease(const std::string& text);

// This process and system through /proc and /etc/os-release.
class LinuxProcessInfo : public ProcessInfo {
public:
    Pid processId() override;
    std::uint32_t realUserId() override;
    std::map<std::string, std::string> environment() override;
    std::vector<std::string> arguments() override;
    std::string operatingSystemVersion() override;
    std::string platformName() override { return "Linux"; }
    std::optional<double> cpuUsagePercent() override;
    std::optional<std::uint64_t> residentMemoryBytes() override;

private:
    double lastCpu_ = -1;
    TimePoint lastAt_{};
};

// The X screen (one root window spanning the monitors) as the main screen.
class LinuxScreens : public Screens {
public:
    std::vector<Screen> screens() override;
};

// Signals through a handler that writes to a pipe read on one thread (whichever thread the
// kernel picks to take the signal); callbacks run on the main executor. One watcher per process.
class LinuxSignalWatcher : public SignalWatcher {
public:
    explicit LinuxSignalWatcher(Executor& main);
    ~LinuxSignalWatcher() override;
    [[nodiscard]] Subscription watch(ProcessSignal signal, std::function<void()> onSignal) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fl::linux_port
