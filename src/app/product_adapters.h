#pragma once

// Small adapters through which the composition root joins classes that were written against
// narrow interfaces of each other.

#include "accessibility/accessibility_manager.h"
#include "agent/agent_collaborators.h"
#include "agent/agent_service.h"
#include "backend/api_client.h"
#include "decision/decision_log.h"
#include "diagnostics/local_logger.h"
#include "diagnostics/telemetry_reporter.h"
#include "interception/agent_stop_requester.h"
#include "notifications/issue_manager.h"
#include "policy/configuration_backend.h"

#include <functional>
#include <memory>

namespace fl {

// Each decision of the pipeline as one line of the log file.
class LoggedDecisions : public DecisionLog {
public:
    explicit LoggedDecisions(LocalLogger& log) : log_(log) {}
    void record(const DecisionRecord& record) override {
        log_.log(decisionLine(record), LogLevel::info, "Decision");
    }

private:
    LocalLogger& log_;
};

// The API client and the telemetry throttler need each other; this breaks the knot.
class LateTelemetryReporter : public TelemetryReporter {
public:
    void attach(TelemetryReporter* target) { target_ = target; }
    void report(std::string message, std::string phase) override;
    void clearPhase(std::string phase) override;
    void clearPhasePrefix(std::string prefix) override;

private:
    TelemetryReporter* target_ = nullptr;
};

// Wakes monitored apps up, and says so in the log and the main window when one of them cannot
// be read until it is restarted (it started before the desktop's accessibility was on): the user
// is never left protected in name only.
class AccessibilityManagerWaker : public AccessibilityWaking {
public:
    struct Reporting {
        Executor& main;
        Workspace& workspace;
        IssueManager& issues;
        Console& console;
        LocalLogger& log;
    };
    explicit AccessibilityManagerWaker(AccessibilityManager& manager) : manager_(manager) {}
    // Until attached, an unreachable app is not reported.
    void attach(Reporting reporting) { reporting_.emplace(reporting); }
    void wakeUp(Pid pid) override;

    static std::string restartIssueId(const std::string& appName) { return "restart-app-" + appName; }
    static std::string restartMessage(const std::string& appName) { return "restart " + appName + " to protect it"; }

private:
    AccessibilityManager& manager_;
    std::optional<Reporting> reporting_;
};

class ApiClientUnauthorized : public UnauthorizedNotifier {
public:
    explicit ApiClientUnauthorized(ApiClient& client) : client_(client) {}
    void setOnUnauthorized(std::function<void()> fn) override { client_.setOnUnauthorized(std::move(fn)); }

private:
    ApiClient& client_;
};

// The interceptor's way to stop protection. The agent is made after the interceptor's
// dependencies, so it is attached later and held weakly: a request after it is gone is dropped.
class AgentStopAdapter : public AgentStopRequester {
public:
    void attach(std::weak_ptr<AgentService> agent) { agent_ = std::move(agent); }
    void requestStop(StopKind kind, std::optional<std::string> reason) override;

private:
    std::weak_ptr<AgentService> agent_;
};

// The rule and allow-list stores' backend calls, answered by the signed-in API client.
class ApiConfigurationBackend : public ConfigurationBackend {
public:
    explicit ApiConfigurationBackend(ApiClient& api) : api_(api) {}
    std::optional<std::string> endpoint(std::string_view path) const override;
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override;
    Task<ConditionalAnswer> requestIfChanged(std::string url, std::optional<std::string> heldVersion) override;

private:
    ApiClient& api_;
};

}  // namespace fl
