#pragma once

#include "diagnostics/local_logger.h"
#include "ports/process_launcher.h"
#include "ports/signal_watcher.h"
#include "runtime/executor.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fl {

// Relaunches the program when an installer put a new version in place (SIGUSR1) or when another
// component asks: a new instance is started, and this one ends 1.0 s later.
class UpdateSignalHandler {
public:
    static constexpr Duration TERMINATE_DELAY = std::chrono::seconds(1);
    static constexpr std::string_view SIGNAL_REASON = "SIGUSR1 received from installer";

    struct Deps {
        Executor& main;
        SignalWatcher& signals;
        ProcessLauncher& launcher;
        LocalLogger& log;
        // The program to start again and its arguments (without the program name).
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        // Ends this process the normal way (the agent stops on the way out).
        std::function<void()> terminate;
    };

    explicit UpdateSignalHandler(Deps deps) : d_(std::move(deps)) {}

    // Watches SIGUSR1 from now on (again: the previous watch goes).
    void install();
    void relaunch(const std::string& reason);

private:
    Deps d_;
    Subscription signalSource_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
