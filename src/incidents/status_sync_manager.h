#pragma once

#include "incidents/incident.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/observable.h"
#include "runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

class ApiClient;
class IncidentLogger;
class RecentIncidentManager;
class TelemetryReporter;

// Tells the backend the agent is alive and delivers incidents. While started it sends a heartbeat
// every 30 s and, after each one that went through, uploads the stored incidents in batches (the
// next batch BACKLOG_PAUSE after a full one, so a backlog drains in minutes without flooding the
// backend) and deletes each batch once the backend took it. A new incident is written to the store first and
// deleted when its immediate upload succeeded, so no failure between its creation and the
// backend's 2xx loses it (at worst the backend sees it twice, and stores it once by id).
// Main executor only.
class StatusSyncManager {
public:
    struct Dependencies {
        Executor& main;
        ApiClient& api;
        IncidentLogger& store;
        RecentIncidentManager& recent;
        TelemetryReporter& telemetry;
        Console& console;
        std::string agentVersion;
        std::string osVersion;
        // The platform's name, sent as "hostname".
        std::string platformName;
        // Whether the accessibility permission is granted now.
        std::function<bool()> axGranted;
        // Asks the agent to stop protection (normal stop, no reason); called on the main executor.
        std::function<void()> stopAgent;
        // The model version installed now, if any, for the administrator's device list.
        std::function<std::optional<std::string>()> modelVersion;
        // Whether the agent protects now ("running", "degraded", "starting"...), and the state of
        // the notification permission ("granted", "denied", "not asked"), when known.
        std::function<std::optional<std::string>()> protection;
        std::function<std::optional<std::string>()> notifications;
    };

    static constexpr Duration SYNC_INTERVAL = std::chrono::seconds(30);
    static constexpr std::string_view HEARTBEAT_PHASE = "Heartbeat_Sync";
    // Between two batches of a backlog: 50 incidents per half second at most.
    static constexpr Duration BACKLOG_PAUSE = std::chrono::milliseconds(500);

    explicit StatusSyncManager(Dependencies deps);
    ~StatusSyncManager();
    StatusSyncManager(const StatusSyncManager&) = delete;
    StatusSyncManager& operator=(const StatusSyncManager&) = delete;

    // Starts the loop (its first cycle at once) unless it runs.
    void start();
    void stop();

    // Shows the incident in the recent list and uploads it at once; the store keeps it until the
    // backend accepted it.
    Task<void> processNewIncident(Incident incident);
    // One cycle: the accessibility check, the heartbeat, one batch of stored incidents (the loop
    // sends the rest of a backlog).
    Task<void> performSync();
    // One POST of the list to "sync/logs"; throws the client's error.
    Task<void> uploadIncidents(std::vector<Incident> incidents);

    Observable<bool>& isRunning() { return isRunning_; }
    std::optional<WallTime> lastSyncTime() const { return lastSyncTime_; }

    // {"hostname", "agentVersion", "policyVersion", "osVersion"}, and what the administrator's
    // device list shows: "modelVersion" when a model is installed, "accessibility", and
    // "protection" and "notifications" when their sources know them.
    std::string heartbeatBody() const;
    // Compact JSON array of the incidents in their upload form.
    static std::string encodeIncidents(const std::vector<Incident>& incidents);

private:
    Task<void> cycle();
    Task<void> loop();
    // Fetches, uploads and deletes one batch; sets backlogWaiting_ when it was full and went up.
    Task<void> uploadWaitingBatch();

    Dependencies d_;
    std::string heartbeatEndpoint_;
    std::string logsEndpoint_;
    Observable<bool> isRunning_;
    std::optional<WallTime> lastSyncTime_;
    bool backlogWaiting_ = false;
    // Ids of new incidents whose immediate upload is in flight; batches leave them out.
    std::set<std::string> immediateUploads_;
    TaskHandle<void> syncTask_;
    std::shared_ptr<StatusSyncManager*> self_;
};

}  // namespace fl
