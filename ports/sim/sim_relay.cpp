/*
 * Provides a test-filled process table and a socketless submission listener that holds one handler
 * at a time and posts each delivered frame to the executor.
 */
#include "sim/sim_relay.h"

namespace fl::sim {

std::optional<ProcessFacts> SimProcessTable::facts(Pid pid) {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
}

bool SimSubmissionListener::listen(const std::string& socketPath, Handler handler) {
    // Fails while refuseListening is set or a path is already held; close clears the path.
    if (refuseListening || path_) return false;
    path_ = socketPath;
    handler_ = std::move(handler);
    return true;
}

void SimSubmissionListener::close() {
    path_.reset();
    handler_ = nullptr;
}

bool SimSubmissionListener::deliver(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
    if (!handler_) return false;
    // The handler is copied into the task, so closing before it runs does not stop this frame.
    executor_.post([handler = handler_, frame = std::move(frame), reply = std::move(reply)]() mutable {
        handler(std::move(frame), std::move(reply));
    });
    return true;
}

}  // namespace fl::sim
