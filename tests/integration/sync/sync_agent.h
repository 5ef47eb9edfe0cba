#pragma once

// The agent's sync side as the product builds it (API client over curl, keychain helper, target
// service, rule and allow-list loops, incident store and status sync), on a virtual clock whose
// loops are driven by the test while the HTTP runs for real.

#include "backend/api_client.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "incidents/incident_logger.h"
#include "incidents/recent_incident_manager.h"
#include "incidents/status_sync_manager.h"
#include "policy/allow_list_manager.h"
#include "policy/policies_service.h"
#include "policy/policy_manager.h"
#include "policy/rules_manager.h"
#include "policy/target_service.h"
#include "runtime/curl_http_client.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace fl::test {

class ApiBackend : public ConfigurationBackend {
public:
    explicit ApiBackend(ApiClient& api) : api_(api) {}
    std::optional<std::string> endpoint(std::string_view path) const override { return api_.endpoint(path); }
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override;
    Task<ConditionalAnswer> requestIfChanged(std::string url, std::optional<std::string> heldVersion) override;

private:
    ApiClient& api_;
};

// Counts what the agent sends, per path.
class CountingHttpClient : public HttpClient {
public:
    Task<HttpResponse> send(HttpRequest request) override;
    std::map<std::string, std::size_t> counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    std::size_t total() const;
    // Answers per "METHOD PATH STATUS".
    std::map<std::string, std::size_t> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // Requests sent and not answered yet.
    std::size_t inFlight() const { return inFlight_.load(); }

private:
    std::atomic<std::size_t> inFlight_{0};
    CurlHttpClient curl_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, std::size_t> statuses_;
};

struct SyncAgent {
    SyncAgent(const std::filesystem::path& dataDir, const std::string& serverUrl, const std::string& token);
    // Stops every loop and lets the cancelled work end before the parts go.
    ~SyncAgent();

    // Runs the executor's due work and waits for answers from the network until `done` holds or
    // `limit` of real time passed.
    bool driveUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(20));
    // Moves the virtual clock by `d`, then waits until `done` holds.
    bool advanceUntil(Duration d, const std::function<bool()>& done);
    // Runs `task` to its end with real I/O; the error it ended with, if any.
    std::optional<std::string> run(Task<void> task);

    Incident newIncident(int n);
    std::size_t pending();

    std::filesystem::path dataDir;
    VirtualExecutor main;
    sim::SimPlatform platform{main};
    LocalLogger localLog;
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    KeychainHelper keychain;
    CountingHttpClient http;
    ApiClient api;
    ApiBackend backend{api};
    TargetManager targets{console};
    PolicyManager policies{targets, console};
    TargetService targetService;
    RulesManager rules;
    AllowListManager allowList;
    IncidentLogger store;
    RecentIncidentManager recent{main};
    StatusSyncManager status;
    PoliciesService policiesSync{backend, policies, main, console};
};

}  // namespace fl::test
