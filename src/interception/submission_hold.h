#pragma once

#include "ports/process_id.h"

#include <atomic>
#include <optional>

namespace fl {

// The application whose submission waits on an open violation prompt. The pipeline sets and
// clears it on the main thread; the tap reads it on its own thread to hold keys (Space on a
// focused button) that it otherwise lets through untouched.
class SubmissionHold {
public:
    void hold(Pid pid) { pid_.store(pid); }
    void release() { pid_.store(0); }
    std::optional<Pid> heldPid() const {
        const Pid pid = pid_.load();
        return pid == 0 ? std::nullopt : std::optional<Pid>(pid);
    }

private:
    std::atomic<Pid> pid_{0};
};

}  // namespace fl
