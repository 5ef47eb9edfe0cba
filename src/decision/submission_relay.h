#pragma once

#include "decision/dlp_brain.h"
#include "interception/covered_browsers.h"
#include "interception/hooked_shells.h"
#include "ports/process_table.h"
#include "ports/submission_listener.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <memory>

namespace fl {

// Takes the frames of the local submission socket on the main executor: checks them, checks
// that a shell's frame comes from that shell (or a process it started), records hooked shells,
// and hands each submission to the current pipeline. Without protection running every
// submission runs at once.
class SubmissionRelay {
public:
    // How far up from the sending process the shell may be: the hook's client is the shell's
    // child, or the child of a subshell of a command substitution.
    static constexpr int SENDER_DEPTH = 4;

    struct Deps {
        Executor& main;
        Console& console;
        HookedShells& shells;
        ProcessTable& processes;
        std::function<std::shared_ptr<DlpBrain>()> currentBrain;
        // Browsers whose extension announced itself; none when absent.
        CoveredBrowsers* browsers = nullptr;
    };

    explicit SubmissionRelay(Deps deps) : d_(std::move(deps)) {}

    void handle(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply);

private:
    Deps d_;
};

}  // namespace fl
