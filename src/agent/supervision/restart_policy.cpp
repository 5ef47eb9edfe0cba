/*
 * Decides when the agent and its engine restart after interruptions, and shows the alerts that end
 * protection. climb keeps one ladder shared by scheduleAutoRestart and nextEngineRestart, so
 * interruptions of either kind within a minute raise the same cool-down. Deferred callbacks hold a
 * weak alive_ flag and do nothing once the policy is destroyed.
 */
#include "agent/supervision/restart_policy.h"

#include "runtime/async.h"
#include "runtime/uuid.h"

#include <cstdio>

namespace fl {

namespace {

std::string wholeSeconds(Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// One decimal place: a 5 s cool-down prints as 5.0.
std::string decimalSeconds(Duration d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", toSeconds(d));
    return buffer;
}

}  // namespace

AgentRestartPolicy::AgentRestartPolicy(RestartPolicyDeps deps) : d_(std::move(deps)) {}

AgentRestartPolicy::~AgentRestartPolicy() { *alive_ = false; }

// Each interruption within 60 s of the last gives 5 s, then 10, 20 and 40. The fifth would reach
// 60 s, so the breaker trips and the count returns to 0. After a quiet window, the ladder starts
// over at 5 s with a count of 1.
std::optional<Duration> AgentRestartPolicy::climb() {
    const TimePoint now = d_.main.now();
    Duration cooldown = BASE_COOLDOWN;
    if (lastRestartDate_ && now - *lastRestartDate_ < STABILITY_WINDOW) {
        const int previous = restartCount_;
        restartCount_ = previous + 1;
        // Past the limit the shift no longer matters: the breaker trips either way.
        cooldown = previous >= 4 ? COOLDOWN_LIMIT : BASE_COOLDOWN * (1 << previous);
        if (cooldown >= COOLDOWN_LIMIT) {
            restartCount_ = 0;
            showInterruptedAlert();
            d_.console.print("[Agent] Circuit breaker tripped. Manual intervention required.");
            return std::nullopt;
        }
    } else {
        restartCount_ = 1;
    }
    // The window is measured from this climb, not from when the restart actually runs.
    lastRestartDate_ = now;
    return cooldown;
}

std::optional<Duration> AgentRestartPolicy::nextEngineRestart() { return climb(); }

void AgentRestartPolicy::scheduleAutoRestart() {
    const auto climbed = climb();
    if (!climbed) return;
    const Duration cooldown = *climbed;

    Task<void> notifying = d_.notifications.scheduleNotification(
        "Ferrowline Agent Restarting",
        "Ferrowline was interrupted and will restart automatically in " + wholeSeconds(cooldown) + " seconds.",
        NotificationSound::defaultSound, NotificationCategory::defaultCategory, true, Uuid::random().toString());
    // The notification runs on its own, and the restart timer below does not wait for it.
    spawn(d_.main, std::move(notifying));

    std::weak_ptr<bool> alive = alive_;
    d_.main.postAfter(cooldown, [this, alive, cooldown] {
        if (alive.expired()) return;
        d_.console.print("[Agent] Attempting auto-restart after " + decimalSeconds(cooldown) + "s cooldown...");
        if (start_) start_();
    });
}

void AgentRestartPolicy::showInterruptedAlert() {
    AlertRequest request;
    request.style = AlertStyle::critical;
    request.title = "Protection Interrupted";
    request.message = "System load caused a timeout. Protection is paused to maintain stability.";
    request.buttons = {"Resume", "Close"};
    request.presentation = AlertPresentation::sheet;
    d_.workspace.activateSelf(true);
    std::weak_ptr<bool> alive = alive_;
    d_.alerts.show(request, [this, alive](AlertAnswer answer) {
        if (alive.expired()) return;
        if (answer.button == 0) {
            d_.console.print("[Agent] User manually triggered resume.");
            // The breaker left the count at 0, so the window restarts here and the next
            // interruption within a minute waits 5 s again.
            lastRestartDate_ = d_.main.now();
            if (start_) start_();
        } else {
            d_.console.print("[Agent] User dismissed alert. Staying offline.");
        }
    });
}

void AgentRestartPolicy::showFatalAlert(std::optional<std::string> reason) {
    AlertRequest request;
    request.style = AlertStyle::critical;
    request.title = "Protection Disabled";
    request.message = reason.value_or(std::string(DEFAULT_FATAL_REASON));
    request.buttons = {"Quit", "Restart"};
    request.presentation = AlertPresentation::modal;
    std::weak_ptr<bool> alive = alive_;
    d_.alerts.show(request, [this, alive](AlertAnswer answer) {
        if (alive.expired()) return;
        // Button 1 is Restart: a new copy is launched, and this process exits either way.
        if (answer.button == 1) relaunchSelf();
        d_.console.print("[Agent] Final termination.");
        if (d_.exitProcess) d_.exitProcess(0);
    });
}

void AgentRestartPolicy::relaunchSelf() {
    LaunchRequest request;
    request.executable = d_.bundle.executablePath();
    // Not waited for: this process ends right after.
    LaunchResult launched = d_.launcher.launch(request, {});
    if (const auto* error = std::get_if<PortError>(&launched)) {
        d_.console.print("\u274C [Agent] Could not restart: " + error->description);
    }
}

}  // namespace fl
