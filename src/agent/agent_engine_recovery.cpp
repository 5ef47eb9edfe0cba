#include "agent/agent_service.h"

#include <cstdio>

namespace fl {

// The engine process stopping on its own while protection runs must not go unnoticed: the agent
// says so (log, HUD, degraded flag), relaunches the engine on the restart policy's ladder, and
// tells telemetry how many submissions went out unscanned meanwhile.

void AgentService::engineExitedUnexpectedly(int status) {
    // Before protection runs, the start sequence sees the failure itself; during an outage the
    // restart in progress does.
    if (state_.value() != AgentState::running || isProtectionDegraded_.value()) return;
    d_.console.print("\u26A0\uFE0F [Agent] Detection engine stopped unexpectedly (exit code " + std::to_string(status) +
                     "). Protection is degraded until it is back.");
    isProtectionDegraded_.set(true);
    engineLostAt_ = d_.main.now();
    scansAtEngineLoss_ = run_ ? run_->engineScans() : 0;
    if (onStatusChange_) onStatusChange_(AgentStatus{std::string(ENGINE_DOWN_STATUS), true});
    scheduleEngineRestart();
}

void AgentService::scheduleEngineRestart() {
    const auto cooldown = d_.restartPolicy.nextEngineRestart();
    if (!cooldown) {
        // The breaker tripped and the user was asked; protection stays off until they resume.
        stop(StopKind::normal, std::string(ENGINE_GAVE_UP_REASON));
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", toSeconds(*cooldown));
    d_.console.print(std::string("[Agent] Restarting the detection engine in ") + seconds + "s...");
    engineRestartTimer_ = later(*cooldown, [](AgentService& self) {
        self.engineRestartTask_ = self.spawnOwn(self.restartEngineTask());
    });
}

Task<void> AgentService::restartEngineTask() {
    // A handshake that failed last time may have left its process behind.
    d_.engine.terminateEngine();
    Task<bool> launch = d_.engine.launchEngine();
    bool up = co_await std::move(launch);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    if (up) {
        Task<bool> wait = d_.engine.waitForEngine();
        up = co_await std::move(wait);
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    }
    if (!up) {
        scheduleEngineRestart();
        co_return;
    }
    d_.console.print("\u2705 [Agent] Detection engine is back; protection restored.");
    endEngineOutage();
}

void AgentService::endEngineOutage() {
    if (!isProtectionDegraded_.value()) return;
    const std::uint64_t scans = run_ ? run_->engineScans() : 0;
    d_.engine.reportUnscannedSubmissions(scans >= scansAtEngineLoss_ ? scans - scansAtEngineLoss_ : 0,
                                         d_.main.now() - engineLostAt_);
    isProtectionDegraded_.set(false);
    if (onStatusChange_) onStatusChange_(std::nullopt);
}

void AgentService::cancelEngineRecovery() {
    engineRestartTimer_.cancel();
    engineRestartTask_.cancel();
    endEngineOutage();
}

}  // namespace fl
