#include "app/product_adapters.h"

namespace fl {

void LateTelemetryReporter::report(std::string message, std::string phase) {
    if (target_) target_->report(std::move(message), std::move(phase));
}

void LateTelemetryReporter::clearPhase(std::string phase) {
    if (target_) target_->clearPhase(std::move(phase));
}

void LateTelemetryReporter::clearPhasePrefix(std::string prefix) {
    if (target_) target_->clearPhasePrefix(std::move(prefix));
}

void AgentStopAdapter::requestStop(StopKind kind, std::optional<std::string> reason) {
    if (auto agent = agent_.lock()) agent->stop(kind, std::move(reason));
}

std::optional<std::string> ApiConfigurationBackend::endpoint(std::string_view path) const {
    std::string url = api_.endpoint(path);
    if (url.empty()) return std::nullopt;
    return url;
}

Task<std::string> ApiConfigurationBackend::request(std::string url, std::string method,
                                                   std::optional<std::string> body) {
    Task<std::string> call = api_.request(std::move(url), std::move(method), std::move(body));
    co_return co_await std::move(call);
}

Task<void> StoredIncidents::processNewIncident(Incident incident) {
    recent_.add(incident);
    store_.save(std::move(incident));
    co_return;
}

}  // namespace fl
