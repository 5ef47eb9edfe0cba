/*
 * Runs the periodic status sync and delivers incidents to the backend. start spawns loop on the
 * main executor; each interval it sends a heartbeat and uploads one batch of stored incidents,
 * then keeps uploading batches BACKLOG_PAUSE apart while the last one was full. New incidents go
 * through processNewIncident: added to the recent list, stored, uploaded at once, and deleted from
 * the store when both succeeded. immediateUploads_ is shared by both paths so an incident still
 * being sent immediately is not also sent by a batch.
 */
#include "incidents/status_sync_manager.h"

#include "backend/api_client.h"
#include "backend/endpoints.h"
#include "diagnostics/measured_operation.h"
#include "diagnostics/telemetry_reporter.h"
#include "incidents/incident_logger.h"
#include "incidents/recent_incident_manager.h"
#include "runtime/time_format.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace fl {

namespace {

std::string describe(const std::exception& e) { return e.what(); }

// "2026-01-01 00:00:00 +0000", the way dates describe themselves in the console.
std::string describeDate(WallTime t) {
    std::string text = formatUtcMillis(t);
    // Drops everything from the first '.' on; with no dot, find returns npos and substr keeps the
    // whole text.
    return text.substr(0, text.find('.')) + " +0000";
}

}  // namespace

// self_ wraps this pointer so queued callbacks can hold a weak_ptr and find the manager gone after
// destruction.
StatusSyncManager::StatusSyncManager(Dependencies deps)
    : d_(std::move(deps)),
      heartbeatEndpoint_(d_.api.endpoint(endpoints::HEARTBEATS)),
      logsEndpoint_(d_.api.endpoint(endpoints::SYNC_LOGS)),
      isRunning_(d_.main, false),
      self_(std::make_shared<StatusSyncManager*>(this)) {}

// Cancelling ends the loop coroutine, which uses this object.
StatusSyncManager::~StatusSyncManager() { syncTask_.cancel(); }

void StatusSyncManager::start() {
    // A second start while running does nothing.
    if (isRunning_.value()) return;
    isRunning_.set(true);
    d_.console.print("🔄 Status Sync: Started");
    syncTask_ = spawn(d_.main, loop());
}

void StatusSyncManager::stop() {
    isRunning_.set(false);
    syncTask_.cancel();
    // Emptied after cancelling, so a later start spawns a fresh loop.
    syncTask_ = {};
    d_.console.print("🛑 Status Sync: Stopped");
}

// Each pass: one performSync, then backlog batches while the flag is set, then a SYNC_INTERVAL
// wait; a false result from sleep ends the coroutine.
Task<void> StatusSyncManager::loop() {
    for (;;) {
        Task<void> turn = performSync();
        co_await std::move(turn);
        // A backlog (a long time offline) goes up batch after batch at a bounded pace instead of
        // one batch per heartbeat, which took hours for thousands of incidents.
        while (backlogWaiting_) {
            if (!co_await sleep(BACKLOG_PAUSE)) co_return;
            Task<void> next = uploadWaitingBatch();
            co_await std::move(next);
        }
        if (!co_await sleep(SYNC_INTERVAL)) co_return;
    }
}

std::string StatusSyncManager::heartbeatBody() const {
    nlohmann::json body{{"hostname", d_.platformName},
                        {"agentVersion", d_.agentVersion},
                        {"policyVersion", "1"},
                        {"osVersion", d_.osVersion}};
    // Each optional callback is checked before it is called; an unset one, or one returning
    // nothing, leaves its key out.
    if (d_.modelVersion) {
        if (auto version = d_.modelVersion()) body["modelVersion"] = *version;
    }
    if (d_.axGranted) body["accessibility"] = d_.axGranted() ? "granted" : "missing";
    // Each text is sent only when present, non-empty and at most 256 bytes; a 300-byte text drops
    // just that key and the heartbeat still goes out.
    for (const auto& [key, source] : {std::pair{"protection", &d_.protection}, std::pair{"notifications", &d_.notifications}}) {
        if (!*source) continue;
        // The server keeps at most 256 bytes of each; a longer text would cost the whole heartbeat.
        if (auto text = (*source)(); text && !text->empty() && text->size() <= 256) body[key] = std::move(*text);
    }
    return body.dump();
}

std::string StatusSyncManager::encodeIncidents(const std::vector<Incident>& incidents) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& incident : incidents) array.push_back(toJson(incident));
    return array.dump();
}

Task<void> StatusSyncManager::performSync() {
    // Without accessibility the cycle is skipped and stopAgent is posted to main rather than
    // called from inside this coroutine.
    if (!d_.axGranted()) {
        d_.console.print("⚠️ Status Sync Skipped: Missing accessibility  permissions");
        // Queued, and dropped when this manager is gone by then.
        d_.main.post([weak = std::weak_ptr<StatusSyncManager*>(self_)] {
            if (auto self = weak.lock(); self && (*self)->d_.stopAgent) (*self)->d_.stopAgent();
        });
        co_return;
    }
    std::string failure;
    try {
        // Times the whole heartbeat-and-batch cycle under HEARTBEAT_PHASE.
        Task<void> measuredCycle = measured(d_.telemetry, std::string(HEARTBEAT_PHASE), cycle());
        co_await std::move(measuredCycle);
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    d_.console.print("❌ Status Sync Error: " + failure);
}

Task<void> StatusSyncManager::cycle() {
    // The response body is ignored; a throw skips the batch upload and leaves lastSyncTime_
    // unchanged.
    Task<std::string> heartbeat = d_.api.request(heartbeatEndpoint_, "POST", heartbeatBody());
    (void)co_await std::move(heartbeat);

    Task<void> batch = uploadWaitingBatch();
    co_await std::move(batch);
    lastSyncTime_ = d_.main.wallNow();
    d_.console.print("✅ Status Sync: Heartbeat sent successfully at " + describeDate(d_.main.wallNow()));
}

// backlogWaiting_ is cleared first, so any early return ends the backlog run. It is set again only
// after upload and delete, and only when the filtered batch still holds BATCH_SIZE rows: 50
// fetched with one under immediate upload leaves 49, which stops the backlog.
Task<void> StatusSyncManager::uploadWaitingBatch() {
    backlogWaiting_ = false;
    Task<std::vector<Incident>> fetching = d_.store.fetchPendingIncidents();
    std::vector<Incident> pending = co_await std::move(fetching);
    // An incident whose immediate upload is under way is that upload's to deliver.
    std::erase_if(pending, [this](const Incident& i) { return immediateUploads_.contains(i.id.toString()); });
    if (pending.empty()) co_return;
    const bool fullBatch = pending.size() >= static_cast<std::size_t>(IncidentLogger::BATCH_SIZE);
    d_.console.print("📤 Background Sync: Uploading " + std::to_string(pending.size()) + " incidents...");
    // Ids taken before pending is moved into the upload, for the delete afterwards.
    std::vector<Uuid> ids;
    ids.reserve(pending.size());
    for (const auto& incident : pending) ids.push_back(incident.id);
    std::string failure;
    bool uploaded = false;
    try {
        Task<void> upload = uploadIncidents(std::move(pending));
        co_await std::move(upload);
        uploaded = true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!uploaded) {
        d_.console.print("❌ Background Sync Error: " + failure);
        co_return;
    }
    d_.console.print("✅ Background Sync: Success. Deleting from DB.");
    Task<void> removing = d_.store.deleteSyncedIncidents(std::move(ids));
    co_await std::move(removing);
    backlogWaiting_ = fullBatch;
}

Task<void> StatusSyncManager::processNewIncident(Incident incident) {
    const std::string id = incident.id.toString();
    d_.console.print("⚡️ Processing new incident: " + id);
    // Added before any I/O, so the timeline shows the incident even when store and upload both
    // fail.
    d_.recent.add(incident);

    // Written before the upload, so that an agent killed while the request is in flight still
    // has the incident on disk.
    Task<bool> storing = d_.store.store(incident);
    const bool stored = co_await std::move(storing);

    std::string failure;
    bool uploaded = false;
    // Registered only while the upload runs; uploadWaitingBatch skips this id during that window.
    immediateUploads_.insert(id);
    try {
        Task<void> upload = uploadIncidents({incident});
        co_await std::move(upload);
        uploaded = true;
    } catch (const CancelledError&) {
        // Removed on cancellation too, so the id is not kept out of batch uploads.
        immediateUploads_.erase(id);
        throw;
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    immediateUploads_.erase(id);
    if (uploaded) {
        d_.console.print("✅ Immediate sync successful for " + id);
        // Only a stored incident has a row to delete.
        if (stored) {
            Task<void> removing = d_.store.deleteSyncedIncidents({incident.id});
            co_await std::move(removing);
        }
        co_return;
    }
    d_.console.print("⚠️ Immediate sync failed (" + failure + "). Saving to DB for retry.");
    // When store succeeded the row already waits for the background upload; only a failed store
    // leads to a second, background save.
    if (!stored) d_.store.save(std::move(incident));
}

// Sends the incidents as a JSON array of toJson objects; the response is discarded and any failure
// throws to the caller.
Task<void> StatusSyncManager::uploadIncidents(std::vector<Incident> incidents) {
    const std::string body = encodeIncidents(incidents);
    Task<std::string> post = d_.api.request(logsEndpoint_, "POST", body);
    (void)co_await std::move(post);
}

}  // namespace fl
