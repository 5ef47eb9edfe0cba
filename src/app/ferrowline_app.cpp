#include "app/ferrowline_app.h"

#include "accessibility/accessibility_manager.h"
#include "app/keychain_token_store.h"
#include "app/notification_hub.h"
#include "app/unbuilt_components.h"
#include "backend/api_client.h"
#include "backend/api_hosts.h"
#include "backend/device_inspector.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "diagnostics/telemetry_throttler.h"
#include "runtime/curl_http_client.h"
#include "runtime/serial_queue.h"
#include "sim/sim_platform.h"

namespace fl {

namespace {

// The API client and the telemetry throttler need each other; this breaks the knot.
class LateTelemetryReporter : public TelemetryReporter {
public:
    void attach(TelemetryReporter* target) { target_ = target; }
    void report(std::string message, std::string phase) override {
        if (target_) target_->report(std::move(message), std::move(phase));
    }
    void clearPhase(std::string phase) override {
        if (target_) target_->clearPhase(std::move(phase));
    }
    void clearPhasePrefix(std::string prefix) override {
        if (target_) target_->clearPhasePrefix(std::move(prefix));
    }

private:
    TelemetryReporter* target_ = nullptr;
};

class AccessibilityManagerWaker : public AccessibilityWaking {
public:
    explicit AccessibilityManagerWaker(AccessibilityManager& manager) : manager_(manager) {}
    void wakeUp(Pid pid) override { manager_.wakeUp(pid); }

private:
    AccessibilityManager& manager_;
};

class ApiClientUnauthorized : public UnauthorizedNotifier {
public:
    explicit ApiClientUnauthorized(ApiClient& client) : client_(client) {}
    void setOnUnauthorized(std::function<void()> fn) override { client_.setOnUnauthorized(std::move(fn)); }

private:
    ApiClient& client_;
};

}  // namespace

// Everything the product owns, in construction order.
struct FerrowlineApp::Product {
    explicit Product(Executor& mainExecutor)
        : main(mainExecutor),
          platform(main),
          ports(platform.ports()),
          background("com.mornvale.Ferrowline.wake"),
          telemetryQueue("com.mornvale.Ferrowline.telemetry"),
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
          runs(console),
          engine(console),
          modelChecker(main),
          permissions(main, *ports.accessibility, *ports.notifications),
          notifications(*ports.notifications, console),
          restartPolicy(console) {
        lateTelemetry.attach(&telemetry);
        api.setSessionTokenSource(&session);
    }

    Executor& main;
    StdoutConsole console;
    // No desktop port for Linux exists yet: the in-memory desktop stands in for every port.
    sim::SimPlatform platform;
    Ports ports;
    SerialQueue background;
    SerialQueue telemetryQueue;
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
    InMemorySessionManager session;

    // Stand-ins until the real classes land.
    UnbuiltRunFactory runs;
    UnbuiltEngineSupervisor engine;
    UnbuiltModelChecker modelChecker;
    UnbuiltLoop statusSync;
    UnbuiltLoop rules;
    UnbuiltLoop allowList;
    UnbuiltConfiguration configuration;
    UnbuiltExtensionCheck extension;
    SnapshotPermissionMonitor permissions;
    DirectNotificationScheduler notifications;
    UnbuiltRestartPolicy restartPolicy;

    AppDependencies dependencies() {
        return AppDependencies{
            AgentServiceDeps{main, background, console, *ports.accessibility, *ports.workspace, *ports.settings,
                             *ports.managedSettings, *ports.alerts, *ports.notifications, events, targets,
                             policyManager, runs, engine, modelChecker, statusSync, rules, allowList, configuration,
                             configuration, extension, session, tokens, permissions, notifications, axWaker,
                             unauthorized, restartPolicy, hosts.endpoint(endpoints::AUTH_LOGIN)},
            *ports.loginItem, localLog, {}};
    }
};

std::unique_ptr<FerrowlineApp> FerrowlineApp::create(Executor& main) {
    auto product = std::make_unique<Product>(main);
    product->console.print("[App] Running on the in-memory desktop: no platform port is wired yet.");
    AppDependencies deps = product->dependencies();
    return std::unique_ptr<FerrowlineApp>(new FerrowlineApp(std::move(product), std::move(deps)));
}

FerrowlineApp::FerrowlineApp(AppDependencies deps) : FerrowlineApp(nullptr, std::move(deps)) {}

FerrowlineApp::FerrowlineApp(std::unique_ptr<Product> product, AppDependencies deps)
    : product_(std::move(product)),
      events_(deps.agent.events),
      agent_(AgentService::create(deps.agent)),
      deepLinks_(deps.agent.main, deps.agent.console, deps.agent.alerts, deps.agent.events,
                 [weak = std::weak_ptr<AgentService>(agent_)]() -> std::optional<TimePoint> {
                     auto agent = weak.lock();
                     return agent ? agent->loginPageOpenedAt() : std::nullopt;
                 }),
      delegate_(deps.loginItem, deps.localLog, deps.agent.console, deepLinks_, *agent_,
                std::move(deps.installUpdateSignalHandler)) {}

FerrowlineApp::~FerrowlineApp() = default;

}  // namespace fl
