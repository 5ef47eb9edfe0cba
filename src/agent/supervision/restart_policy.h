#pragma once

#include "agent/agent_collaborators.h"
#include "agent/notification_scheduling.h"
#include "ports/alerts.h"
#include "ports/bundle_info.h"
#include "ports/process_launcher.h"
#include "ports/workspace.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

struct RestartPolicyDeps {
    Executor& main;
    Console& console;
    Alerts& alerts;
    Workspace& workspace;
    NotificationScheduling& notifications;
    // Starts this program again after the fatal alert's "Restart".
    ProcessLauncher& launcher;
    BundleInfo& bundle;
    // Ends this process with the given status.
    std::function<void(int)> exitProcess;
};

// After an interrupted stop: restart after a cool-down that doubles with every interruption
// within the stability window, and give up (asking the user) once it would reach a minute.
// After a fatal stop: the final alert, then the process ends. Main executor.
class AgentRestartPolicy : public RestartPolicy {
public:
    static constexpr Duration BASE_COOLDOWN = std::chrono::seconds(5);
    static constexpr Duration COOLDOWN_LIMIT = std::chrono::seconds(60);
    static constexpr Duration STABILITY_WINDOW = std::chrono::seconds(60);
    static constexpr std::string_view DEFAULT_FATAL_REASON =
        "The service encountered a critical error. The app must be restarted";

    explicit AgentRestartPolicy(RestartPolicyDeps deps);
    ~AgentRestartPolicy() override;
    AgentRestartPolicy(const AgentRestartPolicy&) = delete;
    AgentRestartPolicy& operator=(const AgentRestartPolicy&) = delete;

    // The agent's `start`; the composition root binds it holding the agent weakly.
    void setStartAction(std::function<void()> start) { start_ = std::move(start); }

    void scheduleAutoRestart() override;
    std::optional<Duration> nextEngineRestart() override;
    void showInterruptedAlert() override;
    // Shows the final alert; once it is answered the process ends with status 0.
    void showFatalAlert(std::optional<std::string> reason) override;

    std::optional<TimePoint> lastRestartDate() const { return lastRestartDate_; }
    int restartCount() const { return restartCount_; }

private:
    void relaunchSelf();
    // One step up the ladder: the cool-down, or nothing once it would reach the limit (then the
    // count is reset, the user asked and the breaker line printed).
    std::optional<Duration> climb();

    RestartPolicyDeps d_;
    std::function<void()> start_;
    std::optional<TimePoint> lastRestartDate_;
    int restartCount_ = 0;
    // Deferred work (restart timers, alert answers) checks this before touching the policy.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
