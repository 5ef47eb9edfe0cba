#pragma once

#include "agent/agent_service.h"
#include "diagnostics/local_logger.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <optional>
#include <string_view>

namespace fl {

// The desktop's display went away under the program. Without it no window or alert can be shown and
// the agent cannot restart itself in this process, so protection is stopped through the agent's own
// stop sequence (event tap, pipeline, engine, sync loops; stored incidents stay on disk), the
// secret files of rewritten commands are deleted (the clipboard and terminals they were for went
// with the display) and the program then ends with EXIT_STATUS. That status means "interrupted,
// start me again": the session's restart (a service manager, the next login's autostart) brings the
// agent back once there is a display. The end comes when the agent is idle (stopped, its engine
// gone) or at DEADLINE, whichever is first, so a stop that cannot finish never keeps the program
// alive.
// Main executor only.
class DisplayLossShutdown {
public:
    // EX_TEMPFAIL: a temporary failure, worth another start.
    static constexpr int EXIT_STATUS = 75;
    static constexpr Duration DEADLINE = std::chrono::seconds(5);
    static constexpr Duration CHECK_INTERVAL = std::chrono::milliseconds(50);
    static constexpr std::string_view STOP_REASON = "Display connection lost";
    static constexpr std::string_view LOST_LINE =
        "\U0001F50C [App] The display connection was lost: stopping protection. Ferrowline ends with status 75 "
        "so that the session starts it again once a display is back.";
    static constexpr std::string_view DEADLINE_LINE =
        "\u26A0\uFE0F [App] Protection did not finish stopping in time after the display was lost; ending now.";

    struct Dependencies {
        Executor& main;
        Console& console;
        LocalLogger& localLog;
        AgentService& agent;
        // Deletes the temporary secret files of commands that were not run.
        std::function<void()> removeSecretFiles;
        // True once the agent is stopped and nothing it started runs any more.
        std::function<bool()> isIdle;
        // Ends the program with the given status.
        std::function<void(int)> end;
    };

    explicit DisplayLossShutdown(Dependencies deps);
    ~DisplayLossShutdown();
    DisplayLossShutdown(const DisplayLossShutdown&) = delete;
    DisplayLossShutdown& operator=(const DisplayLossShutdown&) = delete;

    // `which` names the connection that saw it ("toolkit", "input tap"...). Only the first report
    // acts; later ones (every connection breaks with the display) are ignored.
    void displayLost(std::string_view which);
    bool isShuttingDown() const { return startedAt_.has_value(); }

private:
    void check();

    Dependencies d_;
    std::optional<TimePoint> startedAt_;
    bool ended_ = false;
    Cancelable nextCheck_;
};

}  // namespace fl
