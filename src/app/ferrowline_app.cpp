#include "app/ferrowline_app.h"

#include "accessibility/accessibility_manager.h"
#include "agent/supervision/engine_supervisor.h"
#include "agent/supervision/restart_policy.h"
#include "app/keychain_token_store.h"
#include "app/notification_hub.h"
#include "app/product_adapters.h"
#include "app/unbuilt_components.h"
#include "backend/api_client.h"
#include "backend/api_hosts.h"
#include "backend/device_inspector.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "decision/pipeline_run.h"
#include "decision/terminal_secret_sanitizer.h"
#include "detection/entity_scanner.h"
#include "detection/local_internal_client.h"
#include "detection/session_manager.h"
#include "diagnostics/telemetry_throttler.h"
#include "incidents/incident_logger.h"
#include "interception/global_shortcut_manager.h"
#include "models/model_status_view.h"
#include "models/model_update_checker.h"
#include "policy/allow_list_manager.h"
#include "policy/rules_manager.h"
#include "runtime/curl_http_client.h"
#include "runtime/serial_queue.h"
#include "secure_share/secret_lifecycle_manager.h"
#include "sim/sim_platform.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace fl {

namespace {

// Every port the product uses; a desktop that lacks one is refused by name rather than crashing
// on first use (the Linux platform leaves the pasteboard and alerts to the shell, for one).
void requireEveryPort(const Ports& p) {
    const std::pair<const void*, const char*> used[] = {
        {p.inputTap, "input tap"},       {p.inputInjector, "input injector"}, {p.accessibility, "accessibility"},
        {p.workspace, "workspace"},      {p.keychain, "keychain"},            {p.notifications, "notifications"},
        {p.pasteboard, "pasteboard"},    {p.settings, "settings"},            {p.managedSettings, "managed settings"},
        {p.bundle, "bundle"},            {p.paths, "paths"},                  {p.processLauncher, "process launcher"},
        {p.processInfo, "process info"}, {p.loginItem, "login item"},         {p.alerts, "alerts"},
        {p.networkInfo, "network info"}, {p.systemLog, "system log"}};
    for (const auto& [port, name] : used) {
        if (!port) throw std::invalid_argument(std::string("the desktop has no ") + name + " port");
    }
}

Ports portsOf(std::unique_ptr<sim::SimPlatform>& own, Executor& main, const std::optional<Ports>& given) {
    if (given) {
        requireEveryPort(*given);
        return *given;
    }
    own = std::make_unique<sim::SimPlatform>(main);
    return own->ports();
}

template <typename T>
T& either(T* given, T& fallback) {
    return given ? *given : fallback;
}

}  // namespace

// Everything the product owns, in construction order.
struct FerrowlineApp::Product {
    Product(Executor& mainExecutor, ProductOptions& options)
        : main(mainExecutor),
          console(either<Console>(options.console, stdoutConsole)),
          ports(portsOf(ownPlatform, main, options.ports)),
          background("com.mornvale.Ferrowline.wake"),
          telemetryQueue("com.mornvale.Ferrowline.telemetry"),
          engineKillTimer("com.mornvale.Ferrowline.engine"),
          tapRecovery("com.mornvale.Ferrowline.recovery"),
          incidentQueue("com.mornvale.Ferrowline.incidents"),
          localLog(LocalLogger::directoryIn(ports.paths->appDataDirectory())),
          keychain(*ports.keychain, *ports.bundle, *ports.processInfo, localLog, lateTelemetry, console, main, nullptr),
          hosts(ApiHosts::fromBundle(*ports.bundle)),
          api(http, keychain, lateTelemetry, console, main, hosts),
          device(*ports.processInfo, *ports.bundle, *ports.networkInfo),
          telemetry(telemetryQueue, main, api, device, *ports.systemLog, console),
          targets(console),
          policyManager(targets, console),
          axManager(*ports.accessibility, *ports.workspace, targets,
                    ElectronAxBridge(ports.paths->homeDirectory() / ".config", console), console),
          axWaker(axManager),
          tokens(keychain, *ports.keychain),
          unauthorized(api),
          engineClient(http),
          session(engineClient, tokens, console),
          scanner(engineClient, main, telemetry, console),
          rules(main, telemetry, console),
          configurationBackend(api),
          allowList(configurationBackend, main, console),
          incidentStore(ports.paths->appDataDirectory(), main, incidentQueue, telemetry, console),
          incidents(incidentStore),
          secretFiles(main, console),
          sanitizer(std::filesystem::temp_directory_path(), secretFiles),
          promptStandIn(console),
          secretShareStandIn(console),
          shortcuts(*ports.workspace, either<SecretSharePresenter>(options.secretShares, secretShareStandIn)),
          runs(InputMonitor::Dependencies{*ports.inputTap, *ports.accessibility, *ports.workspace, axManager, targets,
                                          shortcuts, agentStop, telemetry, console, main, tapRecovery},
               scanner,
               DlpBrainServices{main, console, axManager, *ports.accessibility, *ports.workspace, *ports.pasteboard,
                                *ports.inputInjector, rules, allowList, policyManager, telemetry,
                                either<PromptPresenter>(options.prompts, promptStandIn), incidents, sanitizer}),
          engine(EngineSupervisorDeps{main, engineKillTimer, console, *ports.bundle, *ports.processInfo,
                                      either<ProcessLauncher>(options.engineLauncher, *ports.processLauncher), telemetry,
                                      engineClient}),
          modelChecker(ModelUpdateCheckerDeps{main, &modelWork, http, modelDownloads, *ports.paths, *ports.settings,
                                              *ports.bundle, keychain, telemetry, localLog, console,
                                              ports.crossProcessSignal, hosts.apiHost}),
          modelStatus(main, modelChecker),
          policies(either<PoliciesServicing>(options.policies, configuration)),
          targetService(either<TargetServicing>(options.targets, configuration)),
          permissions(main, *ports.accessibility, *ports.notifications),
          notifications(*ports.notifications, console),
          restartPolicy(RestartPolicyDeps{main, console, *ports.alerts, *ports.workspace, notifications,
                                          *ports.processLauncher, *ports.bundle,
                                          options.exitProcess ? options.exitProcess
                                                              : std::function<void(int)>([](int status) {
                                                                    std::exit(status);
                                                                })}) {
        lateTelemetry.attach(&telemetry);
        api.setSessionTokenSource(&session);
    }

    // Joins what can only be joined once the agent exists; both hold it weakly.
    void attach(const std::shared_ptr<AgentService>& agent) {
        agentStop.attach(agent);
        restartPolicy.setStartAction([weak = std::weak_ptr<AgentService>(agent)] {
            if (auto a = weak.lock()) a->start();
        });
    }

    Executor& main;
    StdoutConsole stdoutConsole;
    Console& console;
    std::unique_ptr<sim::SimPlatform> ownPlatform;
    Ports ports;
    SerialQueue background;
    SerialQueue telemetryQueue;
    // The engine's SIGKILL check and the tap's recovery must act while the main thread waits.
    SerialQueue engineKillTimer;
    SerialQueue tapRecovery;
    SerialQueue incidentQueue;
    LocalLogger localLog;
    LateTelemetryReporter lateTelemetry;
    KeychainHelper keychain;
    CurlHttpClient http;
    ApiHosts hosts;
    ApiClient api;
    DeviceInspector device;
    TelemetryThrottler telemetry;
    NotificationHub events;
    TargetManager targets;
    PolicyManager policyManager;
    AccessibilityManager axManager;
    AccessibilityManagerWaker axWaker;
    KeychainTokenStore tokens;
    ApiClientUnauthorized unauthorized;

    // Detection and the pipeline.
    LocalInternalClient engineClient;
    SessionManager session;
    EntityScanner scanner;
    RulesManager rules;
    ApiConfigurationBackend configurationBackend;
    AllowListManager allowList;
    IncidentLogger incidentStore;
    StoredIncidents incidents;
    SecretLifecycleManager secretFiles;
    TerminalSecretSanitizer sanitizer;
    UnbuiltPromptPresenter promptStandIn;
    UnbuiltSecretSharePresenter secretShareStandIn;
    GlobalShortcutManager shortcuts;
    AgentStopAdapter agentStop;
    PipelineRunFactory runs;
    EngineSupervisor engine;

    // Model delivery: downloads and file work on a pool thread of its own.
    WorkerPool modelWork{1};
    CurlModelDownloader modelDownloads{modelWork};
    ModelUpdateChecker modelChecker;
    ModelStatusView modelStatus;

    // Stand-ins until the real classes land.
    UnbuiltLoop statusSync;
    UnbuiltLoop rulesSync;
    UnbuiltLoop allowListSync;
    UnbuiltConfiguration configuration;
    PoliciesServicing& policies;
    TargetServicing& targetService;
    UnbuiltExtensionCheck extension;
    SnapshotPermissionMonitor permissions;
    DirectNotificationScheduler notifications;
    AgentRestartPolicy restartPolicy;

    AppDependencies dependencies() {
        return AppDependencies{
            AgentServiceDeps{main, background, console, *ports.accessibility, *ports.workspace, *ports.settings,
                             *ports.managedSettings, *ports.alerts, *ports.notifications, events, targets,
                             policyManager, runs, engine, modelChecker, statusSync, rulesSync, allowListSync, policies,
                             targetService, extension, session, tokens, permissions, notifications, axWaker,
                             unauthorized, restartPolicy, hosts.endpoint(endpoints::AUTH_LOGIN)},
            *ports.loginItem, localLog, {}};
    }
};

std::unique_ptr<FerrowlineApp> FerrowlineApp::create(Executor& main, ProductOptions options) {
    auto product = std::make_unique<Product>(main, options);
    if (product->ownPlatform) {
        product->console.print("[App] Running on the in-memory desktop: no platform port was given.");
    }
    AppDependencies deps = product->dependencies();
    Product& wiring = *product;
    auto app = std::unique_ptr<FerrowlineApp>(new FerrowlineApp(std::move(product), std::move(deps)));
    wiring.attach(app->agentServicePtr());
    return app;
}

FerrowlineApp::FerrowlineApp(AppDependencies deps) : FerrowlineApp(nullptr, std::move(deps)) {}

FerrowlineApp::FerrowlineApp(std::unique_ptr<Product> product, AppDependencies deps)
    : product_(std::move(product)),
      events_(deps.agent.events),
      targets_(deps.agent.targetManager),
      policies_(deps.agent.policyManager),
      agent_(AgentService::create(deps.agent)),
      deepLinks_(deps.agent.main, deps.agent.console, deps.agent.alerts, deps.agent.events,
                 [weak = std::weak_ptr<AgentService>(agent_)]() -> std::optional<TimePoint> {
                     auto agent = weak.lock();
                     return agent ? agent->loginPageOpenedAt() : std::nullopt;
                 }),
      delegate_(deps.loginItem, deps.localLog, deps.agent.console, deepLinks_, *agent_,
                std::move(deps.installUpdateSignalHandler)) {}

FerrowlineApp::~FerrowlineApp() = default;

ModelStatusView* FerrowlineApp::modelStatus() { return product_ ? &product_->modelStatus : nullptr; }

}  // namespace fl
