/*
 * Forwarding adapters for the composition root. Telemetry is dropped until a target is attached,
 * and stop requests are dropped once the agent is gone. Waking an app also reports on the main
 * executor whether it can be read. Configuration calls go to the API client, where an empty
 * endpoint becomes nullopt and a not-modified answer becomes an empty body with its etag.
 */
#include "app/product_adapters.h"

namespace fl {

void LateTelemetryReporter::report(std::string message, std::string phase) {
    // Before attach, or after attach(nullptr), the report is silently dropped.
    if (target_) target_->report(std::move(message), std::move(phase));
}

void LateTelemetryReporter::clearPhase(std::string phase) {
    if (target_) target_->clearPhase(std::move(phase));
}

void LateTelemetryReporter::clearPhasePrefix(std::string prefix) {
    if (target_) target_->clearPhasePrefix(std::move(prefix));
}

void AccessibilityManagerWaker::wakeUp(Pid pid) {
    const bool reachable = manager_.wakeUp(pid);
    // The first Return in a newly activated app should not wait for its tree to be looked up.
    if (reachable) manager_.warmUp(pid);
    // Waking and warm-up happen even when reporting is not attached; only the report is skipped.
    if (!reporting_) return;
    const auto app = reporting_->workspace.runningApplication(pid);
    // An app without a localized name cannot be named in an issue, so it is not reported.
    if (!app || !app->localizedName) return;
    const std::string name = *app->localizedName;
    // The posted task gets its own copy of the references, independent of reporting_, which a
    // later attach may replace.
    Reporting r = *reporting_;
    r.main.post([r, name, reachable] {
        // The id is derived from the app name, for example "restart-app-Notes", so a reachable app
        // clears its earlier issue and a repeat failure replaces the issue rather than adding a
        // second one.
        const std::string id = restartIssueId(name);
        if (reachable) {
            r.issues.removeAll(id);
            return;
        }
        const std::string line =
            name + " was started before accessibility was on and cannot be read: " + restartMessage(name) + ".";
        r.console.print("⚠️ [Agent] " + line);
        r.log.log(line, LogLevel::warn, "Accessibility");
        r.issues.upsert(AppIssue{id, name + " is not protected",
                                 "It was started before accessibility was on, so Ferrowline cannot read what you type "
                                 "in it: " + restartMessage(name) + ".",
                                 AppIssueSeverity::warning, std::nullopt});
    });
}

void AgentStopAdapter::requestStop(StopKind kind, std::optional<std::string> reason) {
    if (auto agent = agent_.lock()) agent->stop(kind, std::move(reason));
}

std::optional<std::string> ApiConfigurationBackend::endpoint(std::string_view path) const {
    std::string url = api_.endpoint(path);
    // An empty URL from the client is reported as no endpoint.
    if (url.empty()) return std::nullopt;
    return url;
}

Task<std::string> ApiConfigurationBackend::request(std::string url, std::string method,
                                                   std::optional<std::string> body) {
    Task<std::string> call = api_.request(std::move(url), std::move(method), std::move(body));
    co_return co_await std::move(call);
}

Task<ConditionalAnswer> ApiConfigurationBackend::requestIfChanged(std::string url,
                                                                  std::optional<std::string> heldVersion) {
    Task<ApiClient::Conditional> call = api_.requestIfNoneMatch(std::move(url), std::move(heldVersion));
    ApiClient::Conditional answer = co_await std::move(call);
    // A not-modified answer carries no body but keeps the etag, which tells the store its held
    // version is still current.
    if (answer.notModified) co_return ConditionalAnswer{std::nullopt, std::move(answer.etag)};
    co_return ConditionalAnswer{std::move(answer.body), std::move(answer.etag)};
}

}  // namespace fl
