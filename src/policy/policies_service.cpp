/*
 * Keeps the agent's policies in step with the backend, with a built-in policy while the backend
 * sets none. startScheduler spawns one immediate sync and a loop that repeats it. Each sync asks
 * with the version held in polled_, decodes only bytes that differ from those in force, and passes
 * the result through apply to the PolicyManager. The destructor cancels both tasks, since the
 * loop's callback captures this.
 */
#include "policy/policies_service.h"

#include "backend/endpoints.h"
#include "policy/periodic_sync.h"
#include "policy/policy_manager.h"
#include "runtime/hash.h"

#include <exception>
#include <utility>

namespace fl {

namespace {

// Builds one group whose conditions must all hold: the data type equals dataType, AppName matches
// app under appOperator and, when given, Text contains textContains. For example, ("API_KEY",
// "Contains", "terminal", "curl") holds for an API key with "curl" in the text, in any group whose
// name contains "terminal".
PolicyConditionGroup group(std::string dataType, std::string appOperator, std::string app,
                           std::optional<std::string> textContains = std::nullopt) {
    PolicyConditionGroup g;
    g.conditions.push_back({"SensitiveDataType", "Equals", std::move(dataType)});
    g.conditions.push_back({"AppName", std::move(appOperator), std::move(app)});
    if (textContains) g.conditions.push_back({"Text", "Contains", std::move(*textContains)});
    return g;
}

PolicyRule rule(std::string id, std::string name, PolicyAction action, std::vector<PolicyConditionGroup> groups) {
    return PolicyRule{std::move(id), std::move(name), "High", action, std::move(groups)};
}

}  // namespace

PolicyEntity PoliciesService::createDefaultPolicy() {
    PolicyEntity policy;
    policy.id = "001";
    policy.name = "Default Policy";
    policy.description = "Blocks sensitive patterns in terminal and Slack";
    policy.isActive = true;
    policy.isTemplate = false;
    policy.version = 1;
    // The first matching rule wins, so this narrower BlockRemediate rule must stay ahead of the
    // plain Block rule below. A secret in those groups with curl or export in the text is
    // remediated; any other secret there is blocked.
    policy.rules.push_back(rule("terminal-remediate-secrets", "Block/ Remediate Api key & Password in Terminal",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Contains", "terminal", "curl"),
                                 group("API_KEY", "Contains", "terminal", "export"),
                                 group("PASSWORD", "Contains", "terminal", "export"),
                                 group("PASSWORD", "Contains", "terminal", "curl"),
                                 group("API_KEY", "Equals", "code", "curl"),
                                 group("API_KEY", "Equals", "code", "export"),
                                 group("API_KEY", "Equals", "cursor", "curl"),
                                 group("API_KEY", "Equals", "cursor", "export")}));
    policy.rules.push_back(rule("terminal-block-secrets", "Block Api key & Password in Terminal", PolicyAction::block,
                                {group("API_KEY", "Contains", "terminal"), group("PASSWORD", "Contains", "terminal"),
                                 group("API_KEY", "Contains", "code"), group("PASSWORD", "Contains", "code"),
                                 group("API_KEY", "Contains", "cursor"), group("PASSWORD", "Contains", "cursor")}));
    policy.rules.push_back(rule("slack-secrets", "Block Api keys & Passwords in Slack", PolicyAction::blockRemediate,
                                {group("API_KEY", "Contains", "slack"), group("PASSWORD", "Contains", "slack")}));
    // The Linux desktop's other chat apps and browsers get Slack's treatment.
    policy.rules.push_back(rule("chat-browser-secrets", "Block Api keys & Passwords in chat apps and browsers",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Equals", "chat"), group("PASSWORD", "Equals", "chat"),
                                 group("API_KEY", "Equals", "browser"), group("PASSWORD", "Equals", "browser")}));
    // A monitored app in a group none of the rules above names still gets the secure options.
    policy.rules.push_back(rule("other-app-secrets", "Block Api keys & Passwords in other monitored apps",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Equals", "Unknown"), group("PASSWORD", "Equals", "Unknown")}));
    return policy;
}

PoliciesService::PoliciesService(ConfigurationBackend& backend, PolicyManager& manager, Executor& main, Console& console)
    : backend_(&backend), manager_(&manager), main_(&main), console_(&console) {}

PoliciesService::~PoliciesService() { invalidateScheduler(); }

std::vector<PolicyEntity> PoliciesService::policiesInForce() const {
    if (!fromBackend_.empty()) return fromBackend_;
    return {createDefaultPolicy()};
}

void PoliciesService::startScheduler() {
    schedulerValid_ = true;
    // A call while a loop runs spawns nothing. After invalidateScheduler both handles are empty,
    // so a later call starts a new loop.
    if (!backend_ || syncTask_.valid()) return;
    // The first pull runs at once, and the loop waits before each of its own pulls. A start at 0 s
    // therefore pulls near 0, 30 and 60 s, with each wait counted from the end of the previous
    // turn.
    firstSync_ = spawn(*main_, sync());
    syncTask_ = spawn(*main_, repeatEvery(std::chrono::seconds(SYNC_INTERVAL), [this] { return sync(); }));
}

void PoliciesService::invalidateScheduler() {
    schedulerValid_ = false;
    firstSync_.cancel();
    firstSync_ = {};
    syncTask_.cancel();
    syncTask_ = {};
}

Task<void> PoliciesService::sync() {
    if (!backend_) co_return;
    const auto url = backend_->endpoint(endpoints::POLICIES);
    if (!url) co_return;
    // Checked before the request, so a cancelled turn never reaches the backend.
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    std::string failure;
    try {
        Task<ConditionalAnswer> call = backend_->requestIfChanged(*url, polled_.version());
        ConditionalAnswer answer = co_await std::move(call);
        // An answer that arrives after the owner stopped the loop is dropped.
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
        // A 304 returns nothing. Bytes identical to those in force also return nothing and only
        // adopt the answer's version.
        const auto body = polled_.news(std::move(answer));
        if (!body) co_return;
        const auto json = nlohmann::json::parse(*body);
        // A body that is not an array is turned into a json exception, so the catch below reports
        // it like any other decoding error.
        if (!json.is_array()) throw nlohmann::json::type_error::create(302, "policies are not an array", &json);
        // Decoding is strict and all-or-nothing: one malformed policy throws, and nothing is
        // applied.
        apply(json.get<std::vector<PolicyEntity>>());
        // Marked applied only after apply. A body that failed to decode keeps the old digest and
        // version, so it is asked for and decoded again on the next turn.
        polled_.applied();
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    console_->print("\u274C [Policies] Sync failed: " + failure);
}

// An empty list brings the built-in policy back, since the manager receives policiesInForce rather
// than the raw list. The printed count covers only the backend's rules.
void PoliciesService::apply(std::vector<PolicyEntity> policies) {
    fromBackend_ = std::move(policies);
    manager_->updatePolicies(policiesInForce());
    std::size_t rules = 0;
    for (const auto& p : fromBackend_) rules += p.rules.size();
    console_->print(fromBackend_.empty() ? std::string("\u2705 [Policies] The server sets none: built-in policy in force.")
                                         : "\u2705 [Policies] Synced " + std::to_string(rules) + " rules from server.");
}

}  // namespace fl
