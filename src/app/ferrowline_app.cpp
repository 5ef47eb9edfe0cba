/*
 * Builds the whole product for one run. Product validates the desktop's ports, then creates its
 * services in member-declaration order, mostly handing each references to members declared above
 * it. FerrowlineApp::create passes Product's AgentServiceDeps to the agent, joins the agent back
 * into Product weakly, and routes the deep-link handler's ignored and used callbacks to the issue
 * list. Late links close the cycles: telemetry reaches the keychain and API client through
 * LateTelemetryReporter, and the session reaches the API client through a setter. The product-less
 * constructor leaves product_ null, which only some methods check.
 */
#include "app/ferrowline_app.h"

#include "accessibility/accessibility_manager.h"
#include "agent/supervision/engine_supervisor.h"
#include "agent/supervision/restart_policy.h"
#include "app/keychain_token_store.h"
#include "app/notification_hub.h"
#include "app/product_adapters.h"
#include "app/sync_adapters.h"
#include "app/unbuilt_components.h"
#include "backend/api_client.h"
#include "backend/api_hosts.h"
#include "backend/device_inspector.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "decision/pipeline_run.h"
#include "decision/submission_relay.h"
#include "decision/terminal_secret_sanitizer.h"
#include "detection/entity_scanner.h"
#include "detection/local_internal_client.h"
#include "detection/session_manager.h"
#include "diagnostics/telemetry_throttler.h"
#include "incidents/incident_logger.h"
#include "incidents/recent_incident_manager.h"
#include "incidents/status_sync_manager.h"
#include "interception/global_shortcut_manager.h"
#include "models/model_status_view.h"
#include "models/model_update_checker.h"
#include "notifications/app_permission_manager.h"
#include "notifications/extension_installer_service.h"
#include "notifications/extension_presence_watcher.h"
#include "notifications/issue_manager.h"
#include "notifications/notification_service.h"
#include "notifications/settings_opener.h"
#include "policy/allow_list_manager.h"
#include "policy/rules_manager.h"
#include "relay/shell_init_script.h"
#include "runtime/curl_http_client.h"
#include "runtime/serial_queue.h"
#include "runtime/uuid.h"
#include "secure_share/secret_lifecycle_manager.h"
#include "updates/app_update_manager.h"
#include "updates/feed_updater.h"
#include "updates/update_signal_handler.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace fl {

namespace {

// Every port the product uses; a desktop that lacks one is refused by name rather than crashing
// on first use (the Linux platform leaves the pasteboard and alerts to the shell, for one). The
// updater is optional: the product checks the server's feed without one.
void requireEveryPort(const Ports& p) {
    // Only these ports are required. processTable and submissionListener may be null, and the
    // shell-hook parts below are built only when both are present. Each entry is reduced to a
    // const void* so one loop can test ports of different types.
    const std::pair<const void*, const char*> used[] = {
        {p.inputTap, "input tap"},       {p.inputInjector, "input injector"}, {p.accessibility, "accessibility"},
        {p.workspace, "workspace"},      {p.keychain, "keychain"},            {p.notifications, "notifications"},
        {p.pasteboard, "pasteboard"},    {p.settings, "settings"},            {p.managedSettings, "managed settings"},
        {p.bundle, "bundle"},            {p.paths, "paths"},                  {p.processLauncher, "process launcher"},
        {p.processInfo, "process info"}, {p.loginItem, "login item"},         {p.alerts, "alerts"},
        {p.networkInfo, "network info"}, {p.systemLog, "system log"},    {p.signalWatcher, "signal watcher"},
        {p.fileWatcher, "file watcher"}};
    for (const auto& [port, name] : used) {
        // The loop stops at the first missing port in this order, so with two missing only the
        // earlier one is named.
        if (!port) throw std::invalid_argument(std::string("the desktop has no ") + name + " port");
    }
}

// Runs the check inside Product's initializer list, before any later member dereferences a port.
Ports checked(Ports ports) {
    requireEveryPort(ports);
    return ports;
}

// The browser extension writes its status into our data folder, which a first run may not have
// made yet: it must exist to be watched.
std::filesystem::path privateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // Both calls use the error_code overloads, so a failure leaves the folder absent or unchanged
    // without throwing. Permissions are narrowed to the owner only when create_directories made
    // the folder just now, so an existing folder keeps its mode.
    if (std::filesystem::create_directories(folder, ec))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return folder;
}

// Returns the caller's override when one is given, else the fallback. Since the result is a
// reference, each fallback passed in is a Product member that lives as long as the binding.
template <typename T>
T& either(T* given, T& fallback) {
    return given ? *given : fallback;
}

}  // namespace

// Everything the product owns, in construction order.
struct FerrowlineApp::Product {
    // Members are initialized in declaration order, not in the order written here, so each
    // argument must name a member declared earlier. Lambdas capturing this may name later members
    // such as agentStop or modelChecker, but must not be called before construction ends.
    Product(Executor& mainExecutor, Ports givenPorts, ProductOptions& options)
        : main(mainExecutor),
          console(either<Console>(options.console, stdoutConsole)),
          ports(checked(givenPorts)),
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
          configurationBackend(api),
          rules(configurationBackend, main, telemetry, console),
          allowList(configurationBackend, main, console),
          incidentStore(ports.paths->appDataDirectory(), main, incidentQueue, telemetry, console),
          recentIncidents(main),
          statusSyncManager(StatusSyncManager::Dependencies{
              main, api, incidentStore, recentIncidents, telemetry, console, device.appVersion(), device.osVersion(),
              "Linux", [accessibility = ports.accessibility] { return accessibility->isProcessTrusted(); },
              [this] { agentStop.requestStop(StopKind::normal, std::nullopt); },
              [this] { return modelChecker.installedVersion().value(); },
              [this] { return protectionReport(); }, [this] { return notificationsReport(); }}),
          statusSync(statusSyncManager),
          secretFiles(main, console),
          // Secret files of terminal rewrites go to a private folder of ours, swept at start-up too.
          sanitizer(secretFiles
                        .adoptFolder(secretFolderPath(std::getenv("XDG_RUNTIME_DIR"),
                                                      ports.paths->temporaryDirectory()))
                        .value_or(std::filesystem::path()),
                    secretFiles),
          shareBackend(api),
          sharing(shareBackend, *ports.pasteboard),
          promptStandIn(console),
          secretShareStandIn(console),
          secretShares(either<SecretSharePresenter>(options.secretShares, secretShareStandIn)),
          shortcuts(*ports.workspace, secretShares),
          hookedShells(ports.processTable && ports.submissionListener
                           ? std::make_unique<HookedShells>(*ports.processTable, ports.processInfo->realUserId())
                           : nullptr),
          coveredBrowsers(ports.processTable && ports.submissionListener
                              ? std::make_unique<CoveredBrowsers>(*ports.processTable, ports.processInfo->realUserId())
                              : nullptr),
          runs(InputMonitor::Dependencies{*ports.inputTap, *ports.accessibility, *ports.workspace, axManager, targets,
                                          shortcuts, agentStop, telemetry, console, main, tapRecovery,
                                          hookedShells.get(), coveredBrowsers.get()},
               scanner,
               DlpBrainServices{main, console, axManager, *ports.accessibility, *ports.workspace, *ports.pasteboard,
                                *ports.inputInjector, rules, allowList, policyManager, telemetry,
                                either<PromptPresenter>(options.prompts, promptStandIn), statusSync, sanitizer,
                                &loggedDecisions}),
          engine(EngineSupervisorDeps{main, engineKillTimer, console, *ports.bundle, *ports.processInfo,
                                      either<ProcessLauncher>(options.engineLauncher, *ports.processLauncher), telemetry,
                                      engineClient}),
          modelChecker(ModelUpdateCheckerDeps{main, &modelWork, http, modelDownloads, *ports.paths, *ports.settings,
                                              *ports.bundle, keychain, telemetry, localLog, console,
                                              ports.crossProcessSignal, hosts.apiHost}),
          modelStatus(main, modelChecker),
          targetSync(configurationBackend, keychain, targets, ports.paths->appDataDirectory(), main, telemetry, console),
          policiesView(policiesService),
          targetsView(targetSync),
          rulesSync(rules),
          allowListSync(allowList),
          policies(either<PoliciesServicing>(options.policies, policiesView)),
          targetService(either<TargetServicing>(options.targets, targetsView)),
          issues(main),
          settingsOpener(ports.settingsPanes, *ports.workspace, hosts.dashboardHost),
          notifications(NotificationServiceDeps{*ports.notifications, events, *ports.workspace, settingsOpener, issues,
                                                console}),
          permissions(AppPermissionManagerDeps{main, *ports.accessibility, *ports.notifications, settingsOpener, console}),
          extensionWatcher(*ports.fileWatcher,
                           privateFolder(ports.paths->appDataDirectory()) / ExtensionPresenceWatcher::STATUS_FILE_NAME),
          extension(ExtensionInstallerDeps{main, notifications, extensionWatcher, issues, *ports.workspace,
                                           [&mainExecutor] { return makeTimeOrderedUUID(mainExecutor.wallNow()).toString(); },
                                           ports.bundle}),
          restartPolicy(RestartPolicyDeps{main, console, *ports.alerts, *ports.workspace, notifications,
                                          *ports.processLauncher, *ports.bundle,
                                          options.exitProcess ? options.exitProcess
                                                              : std::function<void(int)>([](int status) {
                                                                    // With no exitProcess option, the restart policy
                                                                    // ends the process through std::exit with the status
                                                                    // it is given.
                                                                    std::exit(status);
                                                                })}),
          feedUpdater(main, http, *ports.alerts, hosts.apiHost, ports.bundle->infoString("CFBundleShortVersionString").value_or("0")),
          updater(either<Updater>(ports.updater, feedUpdater)),
          updateManager(main, console, telemetry, updater.errorDomain()),
          updateSignal(UpdateSignalHandler::Deps{main, *ports.signalWatcher, *ports.processLauncher, localLog,
                                                 ports.bundle->executablePath(), options.relaunchArguments,
                                                 options.terminate}) {
        // The keychain and API client were built before telemetry, which itself needs the API
        // client, so they were given lateTelemetry; it is pointed at the real throttler here.
        lateTelemetry.attach(&telemetry);
        axWaker.attach({main, *ports.workspace, issues, console, localLog});
        // The API client precedes the session in declaration order, so the session's token reaches
        // it through this setter rather than its constructor.
        api.setSessionTokenSource(&session);
        // The abort handler is set before startUpdater, so an abort reported while starting
        // already reaches the update manager.
        updater.setAbortHandler([this](const PortError& error) { updateManager.handleAbort(error); });
        updater.startUpdater();
        notifications.setExtensionInstaller(&extension);
        scanner.setOnUnanswered([this] { engine.engineMissedAScan(); });
        // Each app gets its own issue id, e.g. "unreadable-app:editor", so reports for different
        // apps stay separate cards.
        axManager.setUnreadableAppListener([this](const std::string& app) {
            issues.upsert(AppIssue{"unreadable-app:" + app, std::nullopt, "not protected: " + app + " exposes no text",
                                   AppIssueSeverity::warning, std::nullopt});
        });
        // The choice of a revoked permission, kept in the main window when the notification could
        // not carry it, goes once the permission is back.
        listenForShellHooks();
        // The subscription is held in permissionChoiceWatch. A false value, or a category with no
        // choice issue id, changes nothing.
        permissionChoiceWatch = permissions.axGranted().subscribe([this](const bool& granted) {
            if (!granted) return;
            if (auto id = NotificationService::choiceIssueId(NotificationCategory::privacyPermission))
                issues.removeAll(*id);
        });
    }

    ~Product() {
        // submissionRelay is set only when listening succeeded, so the listener is closed only
        // then. This runs before any member is destroyed, while the relay and shell tables still
        // exist.
        if (submissionRelay) ports.submissionListener->close();
    }

    // The local socket of the shell hooks, in the user's runtime folder; none without one.
    void listenForShellHooks() {
        // hookedShells exists only when processTable and submissionListener were both given, so
        // both are non-null from here on.
        if (!hookedShells) return;
        const auto path = relay::socketPathIn(std::getenv("XDG_RUNTIME_DIR"));
        if (!path) {
            console.print("⚠️ [Relay] No runtime folder: shell hooks stay inactive.");
            return;
        }
        submissionRelay = std::make_shared<SubmissionRelay>(SubmissionRelay::Deps{
            main, console, *hookedShells, *ports.processTable, [this] { return runs.currentBrain(); },
            coveredBrowsers.get()});
        // The listener holds the relay weakly: once it is reset or destroyed, an incoming frame
        // just gets its reply closed.
        std::weak_ptr<SubmissionRelay> weak = submissionRelay;
        const bool listening = ports.submissionListener->listen(
            *path, [weak](ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
                if (auto r = weak.lock()) r->handle(std::move(frame), std::move(reply));
                else reply->close();
            });
        if (listening) {
            console.print("🐚 [Relay] Shell hooks are served on " + *path);
        } else {
            console.print("⚠️ [Relay] Could not serve shell hooks on " + *path);
            // Dropping the relay on failure keeps the destructor from closing a listener that
            // never opened.
            submissionRelay.reset();
        }
    }

    // What the heartbeat tells the administrator about this desktop, read from the agent when
    // it exists.
    std::optional<std::string> protectionReport() const {
        const auto agent = reportedAgent.lock();
        // Before attach, or after the agent is gone, the heartbeat gets no value instead of a
        // guessed state.
        if (!agent) return std::nullopt;
        const auto state = agent->state().value();
        // A running agent with degraded protection reports "degraded"; every other case reports
        // the state's own name.
        if (state == AgentState::running && agent->isProtectionDegraded().value()) return "degraded";
        return std::string(agentStateName(state));
    }
    std::optional<std::string> notificationsReport() const {
        const auto agent = reportedAgent.lock();
        if (!agent) return std::nullopt;
        switch (agent->notificationState().value()) {
            case NotificationAuthorizationStatus::authorized:
            case NotificationAuthorizationStatus::provisional:
            case NotificationAuthorizationStatus::ephemeral: return "granted";
            case NotificationAuthorizationStatus::denied: return "denied";
            case NotificationAuthorizationStatus::notDetermined: return "not asked";
        }
        // Reached only for a status value outside the listed enumerators.
        return std::nullopt;
    }

    // Joins what can only be joined once the agent exists; these hold it weakly.
    void attach(const std::shared_ptr<AgentService>& agent) {
        reportedAgent = agent;
        agentStop.attach(agent);
        agent->setSessionRevoker([this](std::string token) { return api.revokeSession(std::move(token)); });
        // The restart action holds the agent weakly, so the restart policy inside Product does not
        // keep it alive; once the agent is gone the action does nothing.
        restartPolicy.setStartAction([weak = std::weak_ptr<AgentService>(agent)] {
            if (auto a = weak.lock()) a->start();
        });
    }

    Executor& main;
    // Set by attach; read by the two heartbeat reports above.
    std::weak_ptr<AgentService> reportedAgent;
    StdoutConsole stdoutConsole;
    // Either options.console or stdoutConsole, which is declared just above so it exists before
    // this binds.
    Console& console;
    Ports ports;
    SerialQueue background;
    SerialQueue telemetryQueue;
    // The engine's SIGKILL check and the tap's recovery must act while the main thread waits.
    SerialQueue engineKillTimer;
    SerialQueue tapRecovery;
    SerialQueue incidentQueue;
    LocalLogger localLog;
    // Stands in for telemetry for the members built before it; it is attached in the constructor
    // body.
    LateTelemetryReporter lateTelemetry;
    KeychainHelper keychain;
    // Declared after keychain yet before api, which is built on it.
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
    ApiConfigurationBackend configurationBackend;
    RulesManager rules;
    AllowListManager allowList;
    IncidentLogger incidentStore;
    RecentIncidentManager recentIncidents;
    StatusSyncManager statusSyncManager;
    StatusSyncAdapter statusSync;
    SecretLifecycleManager secretFiles;
    TerminalSecretSanitizer sanitizer;
    LoggedDecisions loggedDecisions{localLog};
    ApiClientSecretShareBackend<ApiClient> shareBackend;
    SecureSecretSharing sharing;
    UnbuiltPromptPresenter promptStandIn;
    UnbuiltSecretSharePresenter secretShareStandIn;
    SecretSharePresenter& secretShares;
    GlobalShortcutManager shortcuts;
    // Joined to the agent in attach; statusSyncManager and the input monitor reach the agent's
    // stop through it.
    AgentStopAdapter agentStop;
    std::unique_ptr<HookedShells> hookedShells;
    std::unique_ptr<CoveredBrowsers> coveredBrowsers;
    PipelineRunFactory runs;
    // Null unless the shell-hook socket is being served.
    std::shared_ptr<SubmissionRelay> submissionRelay;
    EngineSupervisor engine;

    // Model delivery: downloads and file work on a pool thread of its own.
    WorkerPool modelWork{1};
    CurlModelDownloader modelDownloads{modelWork};
    ModelUpdateChecker modelChecker;
    ModelStatusView modelStatus;

    // Configuration sync.
    PoliciesService policiesService{configurationBackend, policyManager, main, console};
    TargetService targetSync;
    PoliciesServiceAdapter policiesView;
    TargetServiceAdapter targetsView;
    SyncLoopAdapter<RulesManager> rulesSync;
    SyncLoopAdapter<AllowListManager> allowListSync;
    // These two refer to the caller's overrides or to the adapters declared above.
    PoliciesServicing& policies;
    TargetServicing& targetService;

    // Notifications, permissions, the issue list and the browser-extension check.
    IssueManager issues;
    SettingsOpener settingsOpener;
    NotificationService notifications;
    AppPermissionManager permissions;
    ExtensionPresenceWatcher extensionWatcher;
    ExtensionInstallerService extension;
    Subscription permissionChoiceWatch;
    AgentRestartPolicy restartPolicy;

    // Updates and the self-relaunch.
    FeedUpdater feedUpdater;
    Updater& updater;
    AppUpdateManager updateManager;
    UpdateSignalHandler updateSignal;

    // Everything returned refers into this Product, so the deps are only usable while it lives;
    // the app that owns it keeps it alive.
    AppDependencies dependencies() {
        return AppDependencies{
            AgentServiceDeps{main, background, console, *ports.accessibility, *ports.workspace, *ports.settings,
                             *ports.managedSettings, *ports.alerts, *ports.notifications, events, targets,
                             policyManager, runs, engine, modelChecker, statusSync, rulesSync, allowListSync, policies,
                             targetService, extension, session, tokens, permissions, notifications, axWaker,
                             unauthorized, restartPolicy, hosts.endpoint(endpoints::AUTH_LOGIN)},
            *ports.loginItem, localLog, [this] { updateSignal.install(); }};
    }
};

std::unique_ptr<FerrowlineApp> FerrowlineApp::create(Executor& main, Ports ports, ProductOptions options) {
    auto product = std::make_unique<Product>(main, ports, options);
    AppDependencies deps = product->dependencies();
    // The reference stays valid after the move, because moving the unique_ptr hands over the same
    // Product object.
    Product& wiring = *product;
    auto app = std::unique_ptr<FerrowlineApp>(new FerrowlineApp(std::move(product), std::move(deps)));
    // attach needs the agent, which the app constructor creates, so it comes after the app exists.
    wiring.attach(app->agentServicePtr());
    IssueManager& issues = wiring.issues;
    // An ignored link shows the card, and a used link removes every card with that id, so a later
    // valid sign-in clears a stale warning.
    app->deepLinks().setOnIgnored([&issues] { issues.upsert(DeepLinkHandler::ignoredLinkIssue()); });
    app->deepLinks().setOnUsed([&issues] { issues.removeAll(std::string(DeepLinkHandler::IGNORED_ISSUE_ID)); });
    return app;
}

// These accessors dereference product_ unchecked, so they expect an app built by create; the
// product-less constructor leaves it null.
Ports& FerrowlineApp::ports() { return product_->ports; }
AppPermissionManager& FerrowlineApp::permissionMonitor() { return product_->permissions; }
IssueManager& FerrowlineApp::issueManager() { return product_->issues; }
NotificationService& FerrowlineApp::notificationService() { return product_->notifications; }
ExtensionInstallerService& FerrowlineApp::extensionInstaller() { return product_->extension; }
Updater& FerrowlineApp::updater() { return product_->updater; }
LocalLogger& FerrowlineApp::localLog() { return product_->localLog; }
std::optional<std::string> FerrowlineApp::sessionToken() { return product_->session.sessionToken(); }
RecentIncidentManager& FerrowlineApp::recentIncidents() { return product_->recentIncidents; }
AllowListManager& FerrowlineApp::allowList() { return product_->allowList; }
SecretSharePresenter& FerrowlineApp::secretSharePresenter() { return product_->secretShares; }
SecureSecretSharing& FerrowlineApp::secretSharing() { return product_->sharing; }
NotificationScheduling& FerrowlineApp::notificationScheduler() { return product_->notifications; }
// Reads the setting through the updater's own key, so the key depends on which updater was chosen.
bool FerrowlineApp::automaticUpdateChecksEnabled() {
    return automaticChecksEnabled(*product_->ports.settings, *product_->ports.bundle,
                                  product_->updater.automaticChecksKey());
}
void FerrowlineApp::removeSecretFiles() {
    // Without a Product there are no secret files of its own to remove, so nothing happens.
    if (product_) product_->secretFiles.purgeAll();
}
// Only the ignored-link card is handled here; any other issue returns false so the caller deals
// with it. The card is removed before the agent opens a fresh login of the user's own.
bool FerrowlineApp::handleIssueAction(const AppIssue& issue) {
    if (issue.id != DeepLinkHandler::IGNORED_ISSUE_ID) return false;
    if (product_) product_->issues.removeAll(issue.id);
    agent_->openLogin();
    return true;
}
// Hands the relaunch to the update-signal handler, which was given the executable path and
// relaunch arguments at construction.
void FerrowlineApp::relaunch(const std::string& reason) { product_->updateSignal.relaunch(reason); }

// Builds an app with no Product: dependencies come from the caller and product_ stays null.
FerrowlineApp::FerrowlineApp(AppDependencies deps) : FerrowlineApp(nullptr, std::move(deps)) {}

FerrowlineApp::FerrowlineApp(std::unique_ptr<Product> product, AppDependencies deps)
    : product_(std::move(product)),
      events_(deps.agent.events),
      targets_(deps.agent.targetManager),
      policies_(deps.agent.policyManager),
      signInStates_(deps.agent.main),
      agent_(AgentService::create(deps.agent)),
      deepLinks_(deps.agent.console, deps.agent.notifications, deps.agent.main, deps.agent.events, signInStates_),
      delegate_(deps.loginItem, deps.localLog, deps.agent.console, deepLinks_, *agent_,
                std::move(deps.installUpdateSignalHandler)) {
    // Each login URL the agent opens is passed through signInStates_.addTo, the source of the
    // states that deepLinks_ later accepts.
    agent_->setLoginUrlForOpening([this](const std::string& url) { return signInStates_.addTo(url); });
}

FerrowlineApp::~FerrowlineApp() = default;

bool FerrowlineApp::isIdle() {
    // Idle needs a stopped agent with no running tasks and, when a Product exists, no live engine;
    // without a Product the first two conditions decide.
    if (agent_->state().value() != AgentState::stopped || agent_->hasRunningTasks()) return false;
    return !product_ || !product_->engine.hasLiveEngine();
}

// Null for an app built without a Product.
ModelStatusView* FerrowlineApp::modelStatus() { return product_ ? &product_->modelStatus : nullptr; }

}  // namespace fl
