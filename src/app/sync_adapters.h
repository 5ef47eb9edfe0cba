/*
 * Adapters that forward the agent's collaborator interfaces to the concrete policy, target and
 * status sync classes. Each holds a reference to the wrapped object, which must outlive the
 * adapter. Every call passes straight through, with one exception: TargetServiceAdapter's
 * loadVerifiedCache starts the scheduler and then loads the cache.
 */
#pragma once

// The agent's views of the configuration and status sync classes.

#include "agent/agent_collaborators.h"
#include "agent/configuration_services.h"
#include "decision/new_incident_processing.h"
#include "incidents/status_sync_manager.h"
#include "policy/allow_list_manager.h"
#include "policy/policies_service.h"
#include "policy/rules_manager.h"
#include "policy/target_service.h"

namespace fl {

class PoliciesServiceAdapter : public PoliciesServicing {
public:
    explicit PoliciesServiceAdapter(PoliciesService& service) : service_(service) {}
    // Calls the static PoliciesService function, so the held instance plays no part in building
    // the default policy.
    PolicyEntity createDefaultPolicy() override { return PoliciesService::createDefaultPolicy(); }
    std::vector<PolicyEntity> policiesInForce() override { return service_.policiesInForce(); }
    void startScheduler() override { service_.startScheduler(); }
    bool hasActiveConfiguration() const override { return service_.hasActiveConfiguration(); }
    void setHasActiveConfiguration(bool active) override { service_.setHasActiveConfiguration(active); }
    void invalidateScheduler() override { service_.invalidateScheduler(); }

private:
    PoliciesService& service_;
};

// The configuration step of each start schedules the hourly refresh again: the stop before it
// invalidated it.
class TargetServiceAdapter : public TargetServicing {
public:
    explicit TargetServiceAdapter(TargetService& service) : service_(service) {}
    Task<void> loadVerifiedCache() override;
    Task<void> refresh() override { return service_.refresh(); }
    bool hasActiveConfiguration() const override { return service_.hasActiveConfiguration(); }
    bool isAwaitingBackend() const override { return service_.isAwaitingBackend(); }
    void invalidateScheduler() override { service_.invalidateScheduler(); }

private:
    TargetService& service_;
};

// One manager serves two interfaces: the start and stop of the status sync, and the hand-off of
// each new incident.
class StatusSyncAdapter : public StatusSyncing, public NewIncidentProcessing {
public:
    explicit StatusSyncAdapter(StatusSyncManager& manager) : manager_(manager) {}
    void start() override { manager_.start(); }
    void stop() override { manager_.stop(); }
    // The incident is moved into the manager, and the manager's task is returned unawaited.
    Task<void> processNewIncident(Incident incident) override { return manager_.processNewIncident(std::move(incident)); }

private:
    StatusSyncManager& manager_;
};

// Works with any Manager that has start() and stop(), mapping startSync to start and cancelSync to
// stop.
template <typename Manager>
class SyncLoopAdapter : public SyncLoop {
public:
    explicit SyncLoopAdapter(Manager& manager) : manager_(manager) {}
    void startSync() override { manager_.start(); }
    void cancelSync() override { manager_.stop(); }

private:
    Manager& manager_;
};

}  // namespace fl
