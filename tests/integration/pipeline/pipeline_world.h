#pragma once

// The whole interception path on the virtual desktop against a real engine process: a "Slack"
// chat window the registry monitors, the input monitor on the sim tap, the pipeline, the real
// loopback client and scanner, and recorders for what leaves the pipeline (prompts, incidents).

#include "decision/pipeline_run.h"
#include "detection/entity_scanner.h"
#include "detection/local_internal_client.h"
#include "recording_telemetry_reporter.h"
#include "interception/global_shortcut_manager.h"
#include "recording_secret_share_presenter.h"
#include "posix/posix_process_launcher.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"
#include "runtime/serial_queue.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "configuration_doubles.h"
#include "slack_chat.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::pipeline_test {

// An engine (or a stand-in) started with a fresh token; its handshake line already read.
class EngineProcess {
public:
    // Nothing when it could not start or named no port; `error` says why.
    static std::unique_ptr<EngineProcess> launch(ProcessLauncher& launcher, const std::filesystem::path& executable,
                                                 const std::filesystem::path& workingDirectory, std::string& error);
    ~EngineProcess();
    int port() const { return port_; }
    Pid pid() const { return child_->pid(); }
    const std::string& token() const { return token_; }

private:
    std::shared_ptr<ChildProcess> child_;
    int port_ = 0;
    std::string token_;
};

// The bundle's engine, as the engine build leaves it.
std::filesystem::path bundledEngine();

using test_support::RecordingIncidents;
using test_support::ScriptedPrompts;

class NoAgent : public AgentStopRequester {
public:
    std::vector<StopKind> stops;
    void requestStop(StopKind kind, std::optional<std::string>) override { stops.push_back(kind); }
};


class PipelineWorld {
public:
    // `console` receives every line of the pipeline (a capture in tests, a sink in benchmarks).
    PipelineWorld(RunLoopExecutor& main, Console& console, int enginePort, std::string engineToken);
    ~PipelineWorld();

    // Runs the main loop until `done` holds (or the limit); true when it held.
    bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(10));
    // Answers the latest prompt.
    void answer(const UserAction& action);

    RunLoopExecutor& main;
    Console& console;
    sim::SimPlatform platform{main};
    sim::ChatApp chat;
    SerialQueue recovery{"com.mornvale.Ferrowline.test.recovery"};
    TargetManager targets{console};
    AccessibilityManager axManager{platform.accessibility, platform.workspace, targets,
                                   ElectronAxBridge(std::nullopt, console), console};
    PolicyManager policies{targets, console};
    RecordingTelemetryReporter telemetry;
    RulesManager rules{main, telemetry, console};
    test_support::ScriptedConfigurationBackend backend;
    AllowListManager allowList{backend, main, console};
    ScriptedPrompts prompts;
    RecordingIncidents incidents;
    test_support::RecordingSecretFiles tracking;
    TerminalSecretSanitizer sanitizer{std::filesystem::temp_directory_path(), tracking};
    RecordingSecretSharePresenter secretShares;
    GlobalShortcutManager shortcuts{platform.workspace, secretShares};
    NoAgent agent;
    CurlHttpClient http;
    LocalInternalClient engineClient{http};
    EntityScanner scanner{engineClient, main, telemetry, console};
    std::unique_ptr<PipelineRunFactory> runs;
    std::unique_ptr<ProtectionRun> run;
    TaskHandle<void> consumer;
    std::vector<std::optional<AgentStatus>> statuses;
};

}  // namespace fl::pipeline_test
