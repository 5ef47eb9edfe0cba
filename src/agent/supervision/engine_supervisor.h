#pragma once

#include "agent/engine_supervising.h"
#include "detection/local_internal_client.h"
#include "diagnostics/telemetry_reporter.h"
#include "ports/bundle_info.h"
#include "ports/process_info.h"
#include "ports/process_launcher.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fl {

struct EngineSupervisorDeps {
    Executor& main;
    // Where the kill check after SIGTERM runs: off the main thread in the product, so that it
    // acts even while the main thread waits on a modal alert.
    Executor& killTimer;
    Console& console;
    BundleInfo& bundle;
    ProcessInfo& processInfo;
    ProcessLauncher& launcher;
    TelemetryReporter& telemetry;
    LocalInternalClient& client;
};

// Launches the detection engine with a fresh token, reads its handshake, waits for its health,
// watches its exit and ends it. One engine per protection run. Main executor.
class EngineSupervisor : public EngineSupervising {
public:
    static constexpr std::string_view LAUNCH_PHASE = "Python_Engine_Launch";
    // Sent once per outage, after it ends: how many submissions went out unscanned.
    static constexpr std::string_view UNSCANNED_PHASE = "Engine_Down_Unscanned_Submissions";
    static constexpr Duration FIRST_HEALTH_DELAY = std::chrono::seconds(5);
    static constexpr double HEALTH_DELAY = 3.0;
    static constexpr double HEALTH_DELAY_FACTOR = 0.9;
    static constexpr double HEALTH_DELAY_FLOOR = 1.0;
    static constexpr int HEALTH_ATTEMPTS = 125;

    explicit EngineSupervisor(EngineSupervisorDeps deps);
    ~EngineSupervisor() override;
    EngineSupervisor(const EngineSupervisor&) = delete;
    EngineSupervisor& operator=(const EngineSupervisor&) = delete;

    Task<bool> launchEngine() override;
    Task<bool> waitForEngine() override;
    void terminateEngine() override;
    void setOnUnexpectedExit(std::function<void(int status)> handler) override { onUnexpectedExit_ = std::move(handler); }
    void reportUnscannedSubmissions(std::uint64_t count, Duration outage) override;

    // The engine of the current run (`pythonTask`); empty after termination.
    const std::shared_ptr<ChildProcess>& pythonTask() const { return pythonTask_; }
    // True while an engine this supervisor started, the current one or the last one it
    // terminated, has not exited yet.
    bool hasLiveEngine();
    // Whether our end of the keep-alive pipe is still open.
    bool hasKeepAlivePipe() const { return keepAlivePipe_; }

    // A scan the engine did not answer within its time-out. One slow answer on a busy machine is
    // no fault, so the engine counts as hung only when its health check fails as well; it is then
    // killed and its exit takes the crash path: protection shows as degraded while a fresh engine
    // starts. Without this a stopped engine would let every submission out unscanned, unnoticed.
    void engineMissedAScan();

    // 64 lower-case hexadecimal characters from 32 secure random bytes.
    static std::string makeIpcToken();

private:
    void reportLaunchFailure(std::string message, std::string_view suffix);
    Task<void> killIfUnhealthy(std::shared_ptr<ChildProcess> engine);

    EngineSupervisorDeps d_;
    std::shared_ptr<ChildProcess> pythonTask_;
    std::shared_ptr<ChildProcess> ending_;  // the engine last sent SIGTERM
    bool keepAlivePipe_ = false;
    // Which launch the current `pythonTask_` came from: an exit of an older one is not news.
    std::uint64_t launchGeneration_ = 0;
    std::function<void(int)> onUnexpectedExit_;
    TaskHandle<void> hungCheck_;
    // Exit handlers of engines still running check this before they touch the supervisor's deps.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
