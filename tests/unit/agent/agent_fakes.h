/*
 * Test doubles for the agent's collaborators, all writing to one Journal that they hold by
 * reference. Public fields script their answers, such as whether an engine launches, whether a
 * refresh throws and which cool-downs the restart policy hands out. Other fields expose what was
 * received: scan counts, unscanned reports, posted notifications. FakeRunFactory keeps a raw
 * pointer to each run it makes, so a test can reach the latest one after the agent owns it.
 * Coroutine members sleep on the executor only when a delay is set, so a timing test can hold a
 * step open under virtual time.
 */
#pragma once

// Test doubles of the agent's collaborators. Each one writes what it is asked into a shared
// journal, so a test can check the order of a whole sequence across collaborators.

#include "agent/agent_service.h"
#include "runtime/async.h"
#include "runtime/uuid.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fl::testing {

// An ordered list of call names; has and count match whole strings, so a test must use the fakes'
// exact spelling, such as "engine.launch".
struct Journal {
    std::vector<std::string> entries;
    void add(std::string e) { entries.push_back(std::move(e)); }
    bool has(const std::string& e) const { return std::find(entries.begin(), entries.end(), e) != entries.end(); }
    std::size_t count(const std::string& e) const {
        return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), e));
    }
    void clear() { entries.clear(); }
};

// One protection run; whether its input monitor starts is fixed by the factory when the run is
// made, and the brain's status callback is kept so a test can call it as the brain would.
class FakeRun : public ProtectionRun {
public:
    FakeRun(Journal& j, bool startOk) : j_(j), startOk_(startOk) {}
    int appsChanged = 0;
    bool startInputMonitor() override {
        j_.add("monitor.start");
        // A failed start leaves monitorRunning false as well as returning false.
        monitorRunning = startOk_;
        return startOk_;
    }
    void stopInputMonitor() override {
        j_.add("monitor.stop");
        monitorRunning = false;
    }
    // Counted rather than journaled, so app changes never shift the journal order that tests
    // compare.
    void monitoredAppsChanged() override { ++appsChanged; }
    void createBrain(StatusCallback onStatus) override {
        j_.add("brain.create");
        statusCallback = std::move(onStatus);
    }
    // Sleeps in one-hour steps until sleep reports false, which it takes as cancellation;
    // loopRunning spans the loop, and "brain.loopEnded" is written only after the loop exits.
    Task<void> consumerLoop() override {
        j_.add("brain.loop");
        loopRunning = true;
        // (A co_await directly in a loop condition miscompiles with GCC 12.)
        for (;;) {
            const bool slept = co_await sleep(std::chrono::hours(1));
            if (!slept) break;
        }
        loopRunning = false;
        j_.add("brain.loopEnded");
    }
    void cancelPendingHudTask() override { ++hudCancels; }
    std::uint64_t engineScans() const override { return scans; }
    bool holdsSubmission() const override { return holding; }

    bool holding = false;
    bool monitorRunning = false;
    // Submissions handed to the engine so far; a test moves it.
    std::uint64_t scans = 0;
    bool loopRunning = false;
    int hudCancels = 0;
    StatusCallback statusCallback;

private:
    Journal& j_;
    bool startOk_;
};

class FakeRunFactory : public ProtectionRunFactory {
public:
    explicit FakeRunFactory(Journal& j) : j_(j) {}
    std::unique_ptr<ProtectionRun> makeRun() override {
        j_.add("run.make");
        // Each run takes the monitorStarts value current at its creation, so a test must set it
        // before the start that makes the run.
        auto run = std::make_unique<FakeRun>(j_, monitorStarts);
        runs.push_back(run.get());
        return run;
    }
    // The run of the latest start; there must be one.
    FakeRun& last() const {
        // Throws rather than reading an empty vector when no start has made a run yet.
        if (runs.empty()) throw std::logic_error("no run was made");
        return *runs.back();
    }

    bool monitorStarts = true;
    // Not owned; valid while the agent keeps the run.
    std::vector<FakeRun*> runs;

private:
    Journal& j_;
};

class FakeEngine : public EngineSupervising {
public:
    explicit FakeEngine(Journal& j) : j_(j) {}
    // Journals before any delay, so a launch still under way already shows; the result is the
    // launches flag as it stands when the delay ends.
    Task<bool> launchEngine() override {
        j_.add("engine.launch");
        if (launchDelay > Duration::zero()) co_await sleep(launchDelay);
        co_return launches;
    }
    // Same shape as launchEngine: journaled first, then healthy is read after the optional delay.
    Task<bool> waitForEngine() override {
        j_.add("engine.wait");
        if (healthDelay > Duration::zero()) co_await sleep(healthDelay);
        co_return healthy;
    }
    void terminateEngine() override { j_.add("engine.terminate"); }
    // Only the latest handler is kept; crash is the only caller.
    void setOnUnexpectedExit(std::function<void(int)> handler) override { onUnexpectedExit = std::move(handler); }
    void reportUnscannedSubmissions(std::uint64_t count, Duration outage) override {
        j_.add("engine.reportUnscanned");
        // Each report keeps the count and the outage length together, e.g. {3, 5s} for three
        // submissions during a five-second outage.
        unscannedReports.push_back({count, outage});
    }
    // What the real supervisor does when the engine dies on its own.
    void crash(int status = 9) {
        // With no handler registered, a crash does nothing, so crashing before the agent exists
        // has no effect.
        if (onUnexpectedExit) onUnexpectedExit(status);
    }

    std::function<void(int)> onUnexpectedExit;
    std::vector<std::pair<std::uint64_t, Duration>> unscannedReports;
    bool launches = true;
    bool healthy = true;
    Duration launchDelay = Duration::zero();
    Duration healthDelay = Duration::zero();

private:
    Journal& j_;
};

class FakeModelChecker : public ModelUpdateChecking {
public:
    // The status starts as unknown and notifies on the given executor.
    FakeModelChecker(Journal& j, Executor& ex) : status(ex, ModelUpdateStatus::unknown), j_(j) {}
    void setDelegate(std::weak_ptr<ModelUpdateCheckerDelegate> d) override { delegate = std::move(d); }
    Task<void> startModelChecks() override {
        j_.add("checker.start");
        // When scripted, the status changes during the start checks; failed here is what drives
        // the agent to modelsUnavailable.
        if (statusAfterStartChecks) status.set(*statusAfterStartChecks);
        co_return;
    }
    void stopScheduledChecks() override { j_.add("checker.stop"); }
    Task<void> verifyModelFile() override {
        j_.add("checker.verify");
        co_return;
    }
    Observable<ModelUpdateStatus>& updateStatus() override { return status; }

    Observable<ModelUpdateStatus> status;
    std::optional<ModelUpdateStatus> statusAfterStartChecks;
    std::weak_ptr<ModelUpdateCheckerDelegate> delegate;

private:
    Journal& j_;
};

class FakeStatusSync : public StatusSyncing {
public:
    explicit FakeStatusSync(Journal& j) : j_(j) {}
    void start() override { j_.add("statusSync.start"); }
    void stop() override { j_.add("statusSync.stop"); }

private:
    Journal& j_;
};

class FakeSyncLoop : public SyncLoop {
public:
    // One class serves several named loops; the name prefixes each entry, giving "rules.start" or
    // "allowList.cancel".
    FakeSyncLoop(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
    void startSync() override { j_.add(name_ + ".start"); }
    void cancelSync() override { j_.add(name_ + ".cancel"); }

private:
    Journal& j_;
    std::string name_;
};

class FakePolicies : public PoliciesServicing {
public:
    explicit FakePolicies(Journal& j) : j_(j) {}
    PolicyEntity createDefaultPolicy() override {
        j_.add("policies.default");
        PolicyEntity p;
        p.id = "default-policy";
        p.name = "Built-in";
        return p;
    }
    // neverActive overrides whatever the agent sets, scripting a policy store that never becomes
    // active.
    bool hasActiveConfiguration() const override { return active && !neverActive; }
    void setHasActiveConfiguration(bool a) override { active = a; }
    void invalidateScheduler() override { j_.add("policies.invalidate"); }

    bool active = false;
    bool neverActive = false;

private:
    Journal& j_;
};

class FakeTargets : public TargetServicing {
public:
    explicit FakeTargets(Journal& j) : j_(j) {}
    Task<void> loadVerifiedCache() override {
        j_.add("targets.loadCache");
        // The throw follows the journal entry, so a rejected cache still shows
        // "targets.loadCache".
        if (cacheThrows) throw std::runtime_error("cache integrity mismatch");
        co_return;
    }
    Task<void> refresh() override {
        j_.add("targets.refresh");
        if (refreshDelay > Duration::zero()) co_await sleep(refreshDelay);
        if (refreshThrows) throw std::runtime_error("backend unreachable");
        // Reached only when the refresh did not throw; refreshActivates false gives a refresh that
        // succeeds but leaves targets inactive.
        active = refreshActivates;
    }
    bool hasActiveConfiguration() const override { return active; }
    bool isAwaitingBackend() const override { return awaitingBackend; }
    void invalidateScheduler() override { j_.add("targets.invalidate"); }

    bool awaitingBackend = false;
    bool cacheThrows = false;
    bool refreshThrows = false;
    bool refreshActivates = true;
    bool active = false;
    Duration refreshDelay = Duration::zero();

private:
    Journal& j_;
};

class FakeExtension : public ExtensionChecking {
public:
    explicit FakeExtension(Journal& j) : j_(j) {}
    void checkAndNotify() override { j_.add("extension.check"); }

private:
    Journal& j_;
};

class FakeSession : public SessionManaging {
public:
    explicit FakeSession(Journal& j) : j_(j) {}
    std::optional<std::string> sessionToken() const override { return sessionToken_; }
    void setSessionToken(std::optional<std::string> t) override { sessionToken_ = std::move(t); }
    std::optional<std::string> pendingEngineToken() const override { return pending_; }
    void setPendingEngineToken(std::optional<std::string> t) override { pending_ = std::move(t); }
    // Moves the pending engine token into pushedToken and clears it, so a second push without a
    // new token records nullopt.
    Task<void> pushSession() override {
        j_.add("session.push");
        pushedToken = pending_;
        pending_.reset();
        co_return;
    }
    Task<void> clearEngineSession() override {
        j_.add("session.clear");
        co_return;
    }

    std::optional<std::string> pushedToken;

private:
    Journal& j_;
    std::optional<std::string> sessionToken_;
    std::optional<std::string> pending_;
};

class FakeTokenStore : public TokenStore {
public:
    Task<TokenRead> read(std::string key) override {
        reads.push_back(key);
        // A scripted failing readStatus wins over stored items; every key is recorded in reads
        // either way.
        if (readStatus != keychain_status::SUCCESS) co_return TokenRead{std::nullopt, readStatus};
        auto it = items.find(key);
        // With a successful read status, a missing key answers ITEM_NOT_FOUND rather than SUCCESS
        // with no value.
        if (it == items.end()) co_return TokenRead{std::nullopt, keychain_status::ITEM_NOT_FOUND};
        co_return TokenRead{it->second, keychain_status::SUCCESS};
    }
    Task<KeychainStatus> save(std::string key, std::string value) override {
        // Keys without a scripted status save successfully; a failing status leaves items
        // untouched.
        auto status = saveStatus.count(key) ? saveStatus[key] : keychain_status::SUCCESS;
        if (status == keychain_status::SUCCESS) items[key] = value;
        co_return status;
    }
    Task<void> deleteItem(std::string key) override {
        items.erase(key);
        deletes.push_back(key);
        co_return;
    }
    std::optional<std::string> describe(KeychainStatus status) override {
        auto it = reasons.find(status);
        // Statuses with no scripted reason describe as nullopt.
        return it == reasons.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    std::map<std::string, std::string> items;
    std::map<std::string, KeychainStatus> saveStatus;
    std::map<KeychainStatus, std::string> reasons;
    KeychainStatus readStatus = keychain_status::SUCCESS;
    std::vector<std::string> reads;
    std::vector<std::string> deletes;
};

class FakePermissions : public PermissionMonitoring {
public:
    explicit FakePermissions(Executor& ex)
        : ax(ex, true), notifications(ex, NotificationAuthorizationStatus::notDetermined) {}
    Observable<bool>& axGranted() override { return ax; }
    Observable<NotificationAuthorizationStatus>& notificationStatus() override { return notifications; }
    Task<void> requestNotificationPermission() override {
        ++requests;
        co_return;
    }

    Observable<bool> ax;
    Observable<NotificationAuthorizationStatus> notifications;
    int requests = 0;
};

struct PostedNotification {
    std::string title;
    std::string body;
    NotificationCategory category;
    bool timeSensitive;
    std::string identifier;
};

class FakeNotifications : public NotificationScheduling {
public:
    Task<void> scheduleNotification(std::string title, std::string body, NotificationSound, NotificationCategory category,
                                    bool timeSensitive, std::string identifier) override {
        posted.push_back({std::move(title), std::move(body), category, timeSensitive, std::move(identifier)});
        co_return;
    }
    // Titles in posting order, for comparing the notifications as a simple list.
    std::vector<std::string> titles() const {
        std::vector<std::string> t;
        for (auto& p : posted) t.push_back(p.title);
        return t;
    }
    std::vector<PostedNotification> posted;
};

class FakeAxWaker : public AccessibilityWaking {
public:
    void wakeUp(Pid pid) override { woken.push_back(pid); }
    std::vector<Pid> woken;
};

class FakeBackend : public UnauthorizedNotifier {
public:
    void setOnUnauthorized(std::function<void()> fn) override { onUnauthorized = std::move(fn); }
    std::function<void()> onUnauthorized;
};

class FakeRestartPolicy : public RestartPolicy {
public:
    explicit FakeRestartPolicy(Journal& j) : j_(j) {}
    void scheduleAutoRestart() override { j_.add("restart.schedule"); }
    void showInterruptedAlert() override { j_.add("restart.interruptedAlert"); }
    void showFatalAlert(std::optional<std::string> reason) override {
        j_.add("restart.fatalAlert");
        fatalReasons.push_back(reason);
    }
    // Hands out the scripted cool-downs in order; nothing (the breaker) once they run out.
    std::optional<Duration> nextEngineRestart() override {
        j_.add("restart.nextEngineRestart");
        if (engineCooldowns.empty()) return std::nullopt;
        const Duration next = engineCooldowns.front();
        engineCooldowns.erase(engineCooldowns.begin());
        return next;
    }
    std::vector<std::optional<std::string>> fatalReasons;
    std::vector<Duration> engineCooldowns;

private:
    Journal& j_;
};

// Named in-process events, delivered synchronously.
class FakeEvents : public AppEvents {
public:
    void post(std::string_view name, const nlohmann::json& info) override {
        // Handlers run over a copy of the table, so a handler may subscribe or unsubscribe during
        // delivery; the count check skips an entry that an earlier handler removed in the same
        // post.
        auto copy = *table_;
        for (auto& [id, entry] : copy) {
            if (entry.first == name && table_->count(id)) entry.second(info);
        }
    }
    Subscription subscribe(std::string_view name, Handler h) override {
        int id = next_++;
        (*table_)[id] = {std::string(name), std::move(h)};
        std::weak_ptr<Table> weak = table_;
        // Holds only a weak pointer, so cancelling after the events object is gone finds no table
        // and does nothing.
        return Subscription([weak, id] {
            if (auto t = weak.lock()) t->erase(id);
        });
    }
    std::size_t subscriberCount() const { return table_->size(); }

private:
    using Table = std::map<int, std::pair<std::string, Handler>>;
    // Shared so that subscriptions can hold the weak pointer above.
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
    // Ids start at 1 and only grow, so a cancelled id is never handed out again.
    int next_ = 1;
};

}  // namespace fl::testing
