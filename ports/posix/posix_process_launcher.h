#pragma once

#include "ports/process_launcher.h"

#include <memory>

namespace fl {
class Executor;
}

namespace fl::posix {

// Real child processes: posix_spawn with pipes, a pidfd for signals (so a recycled process id is
// never signalled), and one waiting thread per child that hands the exit to the main executor.
// Exits that happen after the launcher is gone are no longer reported.
class PosixProcessLauncher : public ProcessLauncher {
public:
    explicit PosixProcessLauncher(Executor& executor);
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    LaunchResult launch(const LaunchRequest& request, std::function<void(const ProcessExit&)> onExit) override;

    struct Target;

private:
    std::shared_ptr<Target> target_;
};

// The platform's number for a signal.
int signalNumber(ProcessSignal signal);

}  // namespace fl::posix
