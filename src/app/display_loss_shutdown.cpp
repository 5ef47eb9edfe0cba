/*
 * Reacts to the first display-loss report by stopping the agent and deleting secret files. It then
 * polls on the main executor until the agent is idle or DEADLINE has passed, and at that point
 * flushes the log and ends with EXIT_STATUS.
 */
#include "app/display_loss_shutdown.h"

#include <string>

namespace fl {

DisplayLossShutdown::DisplayLossShutdown(Dependencies deps) : d_(std::move(deps)) {}

DisplayLossShutdown::~DisplayLossShutdown() { nextCheck_.cancel(); }

void DisplayLossShutdown::displayLost(std::string_view which) {
    if (startedAt_) return;
    startedAt_ = d_.main.now();
    d_.console.print(LOST_LINE);
    d_.localLog.log("Display connection lost (seen by the " + std::string(which) +
                        " connection); protection stopped, exiting with status " + std::to_string(EXIT_STATUS),
                    LogLevel::error, "App");
    d_.agent.stopForExit(std::string(STOP_REASON));
    d_.removeSecretFiles();
    // The stop finishes on the main executor (its deferred step, the engine's exit): look after it ran.
    nextCheck_ = d_.main.post([this] { check(); });
}

void DisplayLossShutdown::check() {
    if (ended_) return;
    const bool idle = d_.isIdle();
    // Example: started at 0 s and still busy at 4.98 s, another check runs near 5.03 s and ends
    // anyway.
    if (!idle && d_.main.now() - *startedAt_ < DEADLINE) {
        nextCheck_ = d_.main.postAfter(CHECK_INTERVAL, [this] { check(); });
        return;
    }
    ended_ = true;
    if (!idle) d_.console.print(DEADLINE_LINE);
    d_.localLog.flush();
    d_.end(EXIT_STATUS);
}

}  // namespace fl
