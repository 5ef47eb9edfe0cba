/*
 * Starts a new instance of the program when SIGUSR1 arrives or when relaunch is called, and after
 * a successful launch ends this process TERMINATE_DELAY later.
 */
#include "updates/update_signal_handler.h"

namespace fl {

void UpdateSignalHandler::install() {
    // Assigning the new subscription drops the previous watch.
    signalSource_ = d_.signals.watch(ProcessSignal::user1, [this] { relaunch(std::string(SIGNAL_REASON)); });
}

void UpdateSignalHandler::relaunch(const std::string& reason) {
    d_.log.log("Performing self-relaunch \u2014 reason: " + reason, LogLevel::info, "Relaunch");
    LaunchRequest request;
    request.executable = d_.executable;
    request.arguments = d_.arguments;
    // The new instance lives on by itself: we do not wait for it.
    const LaunchResult launched = d_.launcher.launch(request, [](const ProcessExit&) {});
    // If the launch fails, this instance keeps running and no termination is scheduled.
    if (const auto* error = std::get_if<PortError>(&launched)) {
        d_.log.log("Self-relaunch failed: " + error->description, LogLevel::error, "Relaunch");
        return;
    }
    // The weak_ptr check skips termination if the handler is destroyed before the delay passes.
    d_.main.postAfter(TERMINATE_DELAY, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock() && d_.terminate) d_.terminate();
    });
}

}  // namespace fl
