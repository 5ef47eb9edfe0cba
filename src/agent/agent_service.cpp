#include "agent/agent_service.h"

#include "runtime/uuid.h"

namespace fl {

namespace {

// Keeps the agent alive for as long as one of its own tasks runs, so the task never outlives
// the object it works on. Deferred callbacks, by contrast, hold the agent weakly (`later`).
Task<void> retained(std::shared_ptr<AgentService> self, Task<void> task) {
    (void)self;
    co_await std::move(task);
}

}  // namespace

std::shared_ptr<AgentService> AgentService::create(AgentServiceDeps deps) {
    std::shared_ptr<AgentService> agent(new AgentService(std::move(deps)));
    agent->construct();
    return agent;
}

AgentService::AgentService(AgentServiceDeps deps)
    : d_(std::move(deps)),
      loginUrl_(d_.loginUrl),
      isProtectionActive_(d_.main, false),
      isAuthenticated_(d_.main, false),
      state_(d_.main, AgentState::stopped),
      notificationState_(d_.main, NotificationAuthorizationStatus::notDetermined),
      keychainPermissionGranted_(d_.main, false),
      isProtectionDegraded_(d_.main, false),
      forcedAlert_(d_.alerts, d_.workspace, d_.main) {}

AgentService::~AgentService() {
    monitoringTask_.cancel();
    startTask_.cancel();
    verifyTask_.cancel();
    engineRestartTimer_.cancel();
    engineRestartTask_.cancel();
    if (reminderWorkItem_) reminderWorkItem_->cancel();
}

void AgentService::construct() {
    d_.modelChecker.setDelegate(weak_from_this());

    std::weak_ptr<AgentService> weak = weak_from_this();
    eventSubscriptions_.push_back(d_.events.subscribe(TOKEN_RECEIVED_EVENT, [weak](const nlohmann::json& info) {
        auto self = weak.lock();
        if (!self || !info.is_object()) return;
        if (!info.contains("token") || !info.at("token").is_string()) return;
        std::string token = info.at("token").get_ref<const std::string&>();
        std::optional<std::string> refresh;
        if (info.contains("refreshToken") && info.at("refreshToken").is_string()) {
            refresh = info.at("refreshToken").get_ref<const std::string&>();
        }
        self->handleLogin(std::move(token), std::move(refresh), false);
    }));
    eventSubscriptions_.push_back(d_.events.subscribe(APPLY_PENDING_MODEL_UPDATE_EVENT, [weak](const nlohmann::json&) {
        if (auto self = weak.lock()) self->applyPendingModelUpdate();
    }));
    eventSubscriptions_.push_back(d_.events.subscribe(SNOOZE_PENDING_MODEL_UPDATE_EVENT, [weak](const nlohmann::json&) {
        if (auto self = weak.lock()) self->snoozePendingModelUpdate();
    }));

    restoreSession();

    d_.engine.setOnUnexpectedExit([weak](int status) {
        if (auto self = weak.lock()) self->engineExitedUnexpectedly(status);
    });

    Executor* main = &d_.main;
    d_.backend.setOnUnauthorized([weak, main] {
        main->post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->d_.console.print("\U0001F6A8 [Agent] Received 401 from API. Forcing logout...");
            self->logout(std::string(SESSION_EXPIRED_MESSAGE));
        });
    });
}

Cancelable AgentService::later(Duration delay, std::function<void(AgentService&)> fn) {
    std::weak_ptr<AgentService> weak = weak_from_this();
    return d_.main.postAfter(delay, [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
    });
}

TaskHandle<void> AgentService::spawnOwn(Task<void> task) {
    return spawn(d_.main, retained(shared_from_this(), std::move(task)));
}

void AgentService::notify(std::string title, std::string body, NotificationCategory category) {
    spawn(d_.main, d_.notifications.scheduleNotification(std::move(title), std::move(body),
                                                          NotificationSound::defaultSound, category, true,
                                                          Uuid::random().toString()));
}

// ---- sign-in -------------------------------------------------------------------------------

void AgentService::openLogin() {
    // Only an absolute web address is handed to the browser.
    const bool valid = (loginUrl_.starts_with("https://") && loginUrl_.size() > 8) ||
                       (loginUrl_.starts_with("http://") && loginUrl_.size() > 7);
    if (!valid) return;
    const std::string url = loginUrlForOpening_ ? loginUrlForOpening_(loginUrl_) : loginUrl_;
    if (d_.workspace.openURL(url)) loginPageOpenedAt_ = d_.main.now();
}

void AgentService::restoreSession() {
    if (isAuthenticated_.value()) return;
    spawnOwn(restoreSessionTask());
}

Task<void> AgentService::restoreSessionTask() {
    Task<TokenRead> reading = d_.tokens.read(std::string(ACCESS_TOKEN_KEY));
    const TokenRead read = co_await std::move(reading);
    keychainPermissionGranted_.set(read.status == keychain_status::SUCCESS ||
                                   read.status == keychain_status::ITEM_NOT_FOUND);
    if (read.value && !read.value->empty()) {
        Task<void> login = handleLoginTask(*read.value, std::nullopt, true);
        co_await std::move(login);
    }
}

void AgentService::handleLogin(std::string token, std::optional<std::string> refreshToken, bool isRestore) {
    spawnOwn(handleLoginTask(std::move(token), std::move(refreshToken), isRestore));
}

Task<void> AgentService::handleLoginTask(std::string token, std::optional<std::string> refreshToken, bool isRestore) {
    if (!isRestore) {
        if (refreshToken) {
            Task<KeychainStatus> saveRefresh = d_.tokens.save(std::string(REFRESH_TOKEN_KEY), *refreshToken);
            (void)co_await std::move(saveRefresh);
        }
        Task<KeychainStatus> saveAccess = d_.tokens.save(std::string(ACCESS_TOKEN_KEY), token);
        const KeychainStatus status = co_await std::move(saveAccess);
        if (status == keychain_status::SUCCESS) {
            d_.console.print("Keyring permission granted...");
            keychainPermissionGranted_.set(true);
            d_.session.setSessionToken(std::nullopt);
        } else {
            d_.console.print("\u26A0\uFE0F [Agent] Keyring denied (Status: " + std::to_string(status) +
                             "). Using session-only fallback.");
            // The user should learn why the next start will ask them to sign in again.
            if (const auto reason = d_.tokens.describe(status))
                d_.console.print("[Agent] The sign-in is kept for this session only: " + *reason);
            keychainPermissionGranted_.set(false);
            // The backend client still authenticates with the in-memory copy.
            d_.session.setSessionToken(token);
        }
        if (onStatusChange_) onStatusChange_(AgentStatus{"Login successful", false});
        later(LOGIN_ANNOUNCEMENT, [](AgentService& self) {
            if (self.onStatusChange_) self.onStatusChange_(std::nullopt);
        });
    }
    d_.session.setPendingEngineToken(token);
    isAuthenticated_.set(true);
    start();
    startPermissionMonitoring();
}

void AgentService::logout(std::optional<std::string> message) {
    isAuthenticated_.set(false);
    stop(StopKind::normal);
    // A session the server already refused (the expiry's message) needs no ending there.
    spawnOwn(logoutCleanupTask(!message.has_value()));
    if (message) notify("Ferrowline Agent Stopped", *message, NotificationCategory::defaultCategory);
    d_.console.print("\U0001F512 [Agent] Logged out.");
}

Task<void> AgentService::logoutCleanupTask(bool revoke) {
    std::optional<std::string> token;
    if (revoke && revokeSession_) {
        Task<TokenRead> reading = d_.tokens.read(std::string(ACCESS_TOKEN_KEY));
        const TokenRead read = co_await std::move(reading);
        token = (read.value && !read.value->empty()) ? read.value : d_.session.sessionToken();
    }
    Task<void> remove = d_.tokens.deleteItem(std::string(ACCESS_TOKEN_KEY));
    co_await std::move(remove);
    Task<void> clear = d_.session.clearEngineSession();
    co_await std::move(clear);
    d_.session.setSessionToken(std::nullopt);
    d_.session.setPendingEngineToken(std::nullopt);
    if (!token || token->empty()) co_return;
    Task<bool> ending = revokeSession_(*token);
    const bool ended = co_await std::move(ending);
    d_.console.print(ended ? "\U0001F512 [Agent] Session ended on the server."
                           : "\u26A0\uFE0F [Agent] The server could not be told of the sign-out; signed out here.");
}

}  // namespace fl
