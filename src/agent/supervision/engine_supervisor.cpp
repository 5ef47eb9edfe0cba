/*
 * Owns the detection engine's process for one protection run. launchEngine starts it with a fresh
 * token and piped input and output, then awaits the handshake port and gives port and token to the
 * client. waitForEngine polls its health, while terminateEngine and the hung check end it.
 * launchGeneration_ tags each launch so the exit handler, which posts to the main executor, can
 * tell an unasked exit of the current engine from that of one already terminated or replaced.
 */
#include "agent/supervision/engine_supervisor.h"

#include "agent/supervision/engine_handshake.h"
#include "detection/engine_contract.h"
#include "detection/entity_scanner.h"
#include "runtime/async.h"
#include "runtime/bytes.h"

#include <algorithm>

namespace fl {

EngineSupervisor::EngineSupervisor(EngineSupervisorDeps deps) : d_(deps) {}

// Marks the supervisor gone for exit handlers of engines still running, and cancels a hung check
// that would still use its members.
EngineSupervisor::~EngineSupervisor() {
    *alive_ = false;
    hungCheck_.cancel();
}

std::string EngineSupervisor::makeIpcToken() {
    // Hex encoding doubles the length, so drawing half the hex length in random bytes gives a
    // token of exactly that length.
    return hexEncode(secureRandomBytes(engine_contract::TOKEN_HEX_LENGTH / 2));
}

void EngineSupervisor::reportLaunchFailure(std::string message, std::string_view suffix) {
    d_.console.print("\u274C [Agent] " + message);
    d_.telemetry.report(std::move(message), std::string(LAUNCH_PHASE) + std::string(suffix));
}

Task<bool> EngineSupervisor::launchEngine() {
    d_.console.print("[Agent] Launching detection engine...");
    const auto executable = d_.bundle.resourcePath(std::string(engine_contract::EXECUTABLE_NAME),
                                                   std::string(engine_contract::BINARIES_DIR));
    if (!executable) {
        d_.console.print("\u274C [Agent] Could not find dlp_engine binary in App Bundle binaries subdirectory.");
        d_.telemetry.report("Could not find dlp_engine binary in App Bundle binaries subdirectory.",
                            std::string(LAUNCH_PHASE) + "_Dlp_Engine_Missing");
        co_return false;
    }

    LaunchRequest request;
    request.executable = *executable;
    request.workingDirectory = d_.bundle.resourcesPath().value_or(std::filesystem::path());
    std::string token = makeIpcToken();
    auto environment = d_.processInfo.environment();
    environment[std::string(engine_contract::TOKEN_ENV)] = token;
    request.environment = std::move(environment);
    request.standardInput = StdioMode::pipe;  // the keep-alive pipe: never written, closed to stop
    request.standardOutput = StdioMode::pipe;
    request.standardError = StdioMode::inherit;

    std::weak_ptr<bool> alive = alive_;
    Console* console = &d_.console;
    TelemetryReporter* telemetry = &d_.telemetry;
    Executor* main = &d_.main;
    // Taken before the launch, so this engine's handler carries its own number; a later launch
    // raises the counter and makes this exit stale.
    const std::uint64_t generation = ++launchGeneration_;
    auto onExit = [this, alive, console, telemetry, main, generation](const ProcessExit& how) {
        // Off the main executor only console and telemetry are used, through pointers copied out
        // of the deps; supervisor fields are read only in the posted block.
        if (alive.expired()) return;
        // Whether we asked for it is known on the main executor only: terminating clears
        // `pythonTask_` there before the engine is gone.
        main->post([this, alive, generation, status = how.status] {
            // terminateEngine resets pythonTask_ before the exit arrives, so an asked-for stop
            // ends here. Otherwise the engine died on its own or was killed by killIfUnhealthy,
            // and the unexpected-exit handler runs.
            if (alive.expired() || generation != launchGeneration_ || !pythonTask_) return;
            pythonTask_.reset();
            keepAlivePipe_ = false;
            if (onUnexpectedExit_) onUnexpectedExit_(status);
        });
        console->print("\u26A0\uFE0F [Agent] Detection engine exited with code: " + std::to_string(how.status));
        if (engine_contract::isNormalExit(how.status)) return;
        telemetry->report("Detection engine crashed unexpectedly. Exit Code: " + std::to_string(how.status),
                          std::string(LAUNCH_PHASE) + "_Crash");
    };

    LaunchResult launched = d_.launcher.launch(request, onExit);
    // A failed launch leaves neither an engine nor a pipe behind.
    if (auto* error = std::get_if<PortError>(&launched)) {
        pythonTask_.reset();
        keepAlivePipe_ = false;
        reportLaunchFailure("Process execution failed: " + error->description, "_Fail");
        co_return false;
    }
    pythonTask_ = std::get<std::shared_ptr<ChildProcess>>(std::move(launched));
    keepAlivePipe_ = true;
    d_.telemetry.clearPhasePrefix(std::string(LAUNCH_PHASE));

    std::string failure;
    try {
        // Only EngineHandshakeError is caught, so a CancelledError leaves this coroutine as an
        // exception. The token reaches the client only after a valid port arrives.
        Task<int> handshake = readHandshake(pythonTask_, engine_contract::HANDSHAKE_TIMEOUT);
        const int port = co_await std::move(handshake);
        d_.client.configure(port, std::move(token));
        d_.console.print("\u2705 [Agent] Engine handshake OK, port " + std::to_string(port));
        co_return true;
    } catch (const EngineHandshakeError& e) {
        failure = "Engine handshake failed: " + e.description();
    }
    // The engine is left running: the caller's fatal stop terminates it.
    reportLaunchFailure(std::move(failure), "_Handshake_Fail");
    co_return false;
}

Task<bool> EngineSupervisor::waitForEngine() {
    EntityScanner scanner(d_.client, d_.main, d_.telemetry, d_.console);
    d_.console.print("[Agent] Waiting for detection engine...");
    // A stopped agent no longer waits: the remaining checks could only fail.
    if (!co_await sleep(FIRST_HEALTH_DELAY)) co_return false;

    int attempt = 1;
    Task<bool> first = scanner.checkHealth();
    if (co_await std::move(first)) {
        d_.console.print("\u2705 [Agent] Detection engine is UP (Attempt " + std::to_string(attempt) + ")");
        co_return true;
    }
    // Later checks wait 3 s, 2.7 s, 2.43 s and so on, each a tenth shorter than the last, until
    // the 1 s floor.
    double delay = HEALTH_DELAY;
    while (true) {
        if (!co_await sleep(seconds(delay))) co_return false;
        // Tested after the sleep, so at most HEALTH_ATTEMPTS checks run in all, counting the first
        // one.
        if (attempt == HEALTH_ATTEMPTS) co_return false;
        const double next = std::max(delay * HEALTH_DELAY_FACTOR, HEALTH_DELAY_FLOOR);
        ++attempt;
        Task<bool> check = scanner.checkHealth();
        if (co_await std::move(check)) {
            d_.console.print("\u2705 [Agent] Detection engine is UP (Attempt " + std::to_string(attempt) + ")");
            co_return true;
        }
        delay = next;
    }
}

void EngineSupervisor::reportUnscannedSubmissions(std::uint64_t count, Duration outage) {
    // Truncated toward zero: an outage of 90.7 s is reported as 90s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(outage).count();
    // One record per outage: the previous outage's must not hold this one back.
    d_.telemetry.clearPhase(std::string(UNSCANNED_PHASE));
    d_.telemetry.report(std::to_string(count) + " submissions passed without an engine scan while the detection "
                        "engine was down (" + std::to_string(seconds) + "s).",
                        std::string(UNSCANNED_PHASE));
}

void EngineSupervisor::terminateEngine() {
    if (pythonTask_ && pythonTask_->isRunning()) {
        d_.console.print("[Agent] Terminating detection engine...");
        // The keep-alive input is closed before SIGTERM, and only once.
        if (keepAlivePipe_) {
            pythonTask_->closeInput();
            keepAlivePipe_ = false;
        }
        pythonTask_->sendSignal(ProcessSignal::terminate);
        // Kept so hasLiveEngine still sees this engine until it exits, even after pythonTask_ is
        // cleared below.
        ending_ = pythonTask_;
        // Holds the process handle, not the supervisor: it acts even after a new launch.
        std::shared_ptr<ChildProcess> child = pythonTask_;
        Console* console = &d_.console;
        d_.killTimer.postAfter(engine_contract::KILL_GRACE, [child, console] {
            if (!child->isRunning()) return;
            console->print("\u26A0\uFE0F [Agent] Engine still alive 3s after SIGTERM, sending SIGKILL");
            child->sendSignal(ProcessSignal::kill);
        });
    }
    // Cleared even when nothing was running; this is what tells the exit handler that the stop was
    // asked for.
    pythonTask_.reset();
}

void EngineSupervisor::engineMissedAScan() {
    if (!pythonTask_ || !pythonTask_->isRunning()) return;
    // Only one hung check runs at a time, and missed scans during it are ignored.
    if (hungCheck_.valid() && !hungCheck_.done()) return;
    hungCheck_ = spawn(d_.main, killIfUnhealthy(pythonTask_));
}

Task<void> EngineSupervisor::killIfUnhealthy(std::shared_ptr<ChildProcess> engine) {
    EntityScanner scanner(d_.client, d_.main, d_.telemetry, d_.console);
    Task<bool> check = scanner.checkHealth();
    const bool healthy = co_await std::move(check);
    // A new run, or a stop, replaced the engine meanwhile: this one is not ours to end.
    if (healthy || co_await isCancelled() || engine != pythonTask_ || !engine->isRunning()) co_return;
    d_.console.print("\u26A0\uFE0F [Agent] Engine answers neither scans nor health checks; killing it to restart");
    // pythonTask_ stays set here, so the exit handler treats this as a crash and calls
    // onUnexpectedExit_.
    engine->sendSignal(ProcessSignal::kill);
}

bool EngineSupervisor::hasLiveEngine() {
    // Both the current engine and the last terminated one count until their processes stop
    // running.
    return (pythonTask_ && pythonTask_->isRunning()) || (ending_ && ending_->isRunning());
}

}  // namespace fl
