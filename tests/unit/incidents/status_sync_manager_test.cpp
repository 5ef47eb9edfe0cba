#include "backend/api_client.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "incidents/incident_logger.h"
#include "incidents/recent_incident_manager.h"
#include "incidents/status_sync_manager.h"
#include "runtime/async.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"
#include "signed_in_api.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <set>

namespace fl {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
constexpr const char* HEARTBEATS = "/api/sync/heartbeats";
constexpr const char* LOGS = "/api/sync/logs";

class StatusSyncTest : public ::testing::Test, public SignedInApi {
public:
    StatusSyncTest() : SignedInApi("fl-status") {
        http.route("POST", HEARTBEATS, FakeReply::status(201, "{}"));
        http.route("POST", LOGS, FakeReply::status(200, "{}"));
    }
    ~StatusSyncTest() override {
        manager.reset();
        main.runUntilIdle();  // the cancelled loop ends on this turn
        store.reset();
    }

    std::unique_ptr<StatusSyncManager> makeManager() {
        return std::make_unique<StatusSyncManager>(StatusSyncManager::Dependencies{
            main, api, *store, recent, telemetry, console, "1.4.0", "Debian GNU/Linux 12", "Linux",
            [this] { return axGranted; }, [this] { ++stopRequests; }, [this] { return modelVersion; },
            [this] { return protection; }, [this] { return notifications; }});
    }
    Incident incidentAt(int second) {
        Incident incident;
        incident.id = Uuid::random();
        incident.appName = "Slack";
        incident.actionTaken = IncidentAction::redact;
        incident.timestamp = main.wallNow() + seconds(second);
        incident.snippetHash = makeSnippetHash("text " + std::to_string(second));
        incident.metadata = makeIncidentMetadata({"API_KEY"});
        return incident;
    }
    std::vector<Incident> storeMany(int count) {
        std::vector<Incident> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(incidentAt(i - 10000));
            store->save(all.back());
        }
        main.runUntilIdle();
        return all;
    }
    std::size_t pendingCount() {
        auto handle = spawn(main, store->fetchPendingIncidents());
        main.runUntilIdle();
        return handle.get().size();
    }
    // Ids of the incidents in each "sync/logs" body, in order.
    std::vector<std::vector<std::string>> uploads() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& request : http.requestsTo("POST", LOGS)) {
            std::vector<std::string> ids;
            for (const auto& incident : nlohmann::json::parse(request.body)) ids.push_back(incident.at("id"));
            out.push_back(ids);
        }
        return out;
    }
    void runProcess(Incident incident) {
        auto handle = spawn(main, manager->processNewIncident(std::move(incident)));
        main.runUntilIdle();
        ASSERT_TRUE(handle.done());
        handle.get();
    }

    std::unique_ptr<IncidentLogger> store =
        std::make_unique<IncidentLogger>(folder / "Ferrowline", main, main, telemetry, console);
    RecentIncidentManager recent{main};
    bool axGranted = true;
    int stopRequests = 0;
    std::optional<std::string> modelVersion;
    std::optional<std::string> protection;
    std::optional<std::string> notifications;
    std::unique_ptr<StatusSyncManager> manager = makeManager();
};

TEST_F(StatusSyncTest, HeartbeatAtOnceThenEveryThirtySecondsWithItsFields) {
    modelVersion = "2.1.0";
    manager->start();
    manager->start();
    EXPECT_EQ(console.count("🔄 Status Sync: Started"), 1u);
    main.runUntilIdle();
    ASSERT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(http.requestsTo("POST", HEARTBEATS)[0].body),
              (nlohmann::json{{"hostname", "Linux"},
                              {"agentVersion", "1.4.0"},
                              {"policyVersion", "1"},
                              {"osVersion", "Debian GNU/Linux 12"},
                              {"modelVersion", "2.1.0"},
                              {"accessibility", "granted"}}));
    EXPECT_EQ(manager->lastSyncTime(), main.wallNow());
    // Without a model the field is left out rather than sent empty.
    modelVersion.reset();
    EXPECT_FALSE(nlohmann::json::parse(manager->heartbeatBody()).contains("modelVersion"));
    // The protection state and the notification permission travel as their sources say now; an
    // unknown or oversized one is left out, never sent cut or empty.
    protection = "degraded";
    notifications = "denied";
    auto body = nlohmann::json::parse(manager->heartbeatBody());
    EXPECT_EQ(body.value("protection", ""), "degraded");
    EXPECT_EQ(body.value("notifications", ""), "denied");
    protection = std::string(257, 'x');
    notifications = "";
    body = nlohmann::json::parse(manager->heartbeatBody());
    EXPECT_FALSE(body.contains("protection"));
    EXPECT_FALSE(body.contains("notifications"));
    protection.reset();
    EXPECT_TRUE(console.contains("✅ Status Sync: Heartbeat sent successfully at 2026-01-01 00:00:00 +0000"));
    EXPECT_TRUE(telemetry.wasCleared("Heartbeat_Sync"));

    main.advance(seconds(29));
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 1u);
    main.advance(seconds(1));
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 2u);
    main.advance(seconds(60 * 10 - 30));
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 21u);
    // An idle agent uploads nothing.
    EXPECT_TRUE(http.requestsTo("POST", LOGS).empty());

    manager->stop();
    EXPECT_TRUE(console.contains("🛑 Status Sync: Stopped"));
    main.advance(seconds(300));
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 21u);
    manager->start();
    main.runUntilIdle();
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 22u);
}

TEST_F(StatusSyncTest, ABacklogGoesUpBatchAfterBatchAtABoundedPaceEachOnce) {
    const auto created = storeMany(1000);
    manager->start();
    main.runUntilIdle();
    ASSERT_EQ(uploads().size(), 1u);
    // The next batch follows after the pause, not before it.
    main.advance(StatusSyncManager::BACKLOG_PAUSE - std::chrono::milliseconds(1));
    EXPECT_EQ(uploads().size(), 1u);
    main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(uploads().size(), 2u);
    // 20 batches of 50 within 20 pauses, well before the next heartbeat.
    main.advance(StatusSyncManager::BACKLOG_PAUSE * 18);
    EXPECT_EQ(uploads().size(), 20u);
    EXPECT_EQ(http.requestsTo("POST", HEARTBEATS).size(), 1u);
    EXPECT_EQ(pendingCount(), 0u);
    std::vector<std::string> sent;
    for (const auto& ids : uploads()) sent.insert(sent.end(), ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (const auto& incident : created) expected.push_back(incident.id.toString());
    EXPECT_EQ(sent, expected);
    // Drained: the loop is back on its heartbeat period.
    main.advance(seconds(29));
    EXPECT_EQ(uploads().size(), 20u);
    manager->stop();
}

TEST_F(StatusSyncTest, ABacklogStopsAtTheFirstRefusedBatchAndResumesAtTheNextHeartbeat) {
    storeMany(120);
    http.routeOnce("POST", LOGS, FakeReply::status(200, "{}"));
    http.routeOnce("POST", LOGS, FakeReply::status(503));
    manager->start();
    main.runUntilIdle();
    main.advance(StatusSyncManager::BACKLOG_PAUSE * 4);
    // No batch after the refused one until the next heartbeat.
    ASSERT_EQ(uploads().size(), 2u);
    main.advance(seconds(30) - StatusSyncManager::BACKLOG_PAUSE * 4 - std::chrono::milliseconds(1));
    EXPECT_EQ(uploads().size(), 2u);
    main.advance(seconds(2));
    EXPECT_EQ(pendingCount(), 0u);
    // The refused batch went up again, whole, first.
    ASSERT_GE(uploads().size(), 3u);
    EXPECT_EQ(uploads()[2], uploads()[1]);
    manager->stop();
}

TEST_F(StatusSyncTest, WaitingIncidentsGoUpInBatchesOfFiftyOldestFirstEachOnce) {
    struct Case {
        int waiting;
        std::vector<std::size_t> batches;
    };
    for (const Case& c : std::vector<Case>{{0, {}}, {1, {1}}, {50, {50}}, {51, {50, 1}}, {120, {50, 50, 20}}}) {
        SCOPED_TRACE(c.waiting);
        http.clearRequests();
        const auto created = storeMany(c.waiting);
        manager->start();
        main.runUntilIdle();
        for (std::size_t i = 1; i < c.batches.size() + 2; ++i) main.advance(seconds(30));
        manager->stop();

        std::vector<std::size_t> sizes;
        std::vector<std::string> sent;
        for (const auto& ids : uploads()) {
            sizes.push_back(ids.size());
            sent.insert(sent.end(), ids.begin(), ids.end());
        }
        EXPECT_EQ(sizes, c.batches);
        std::vector<std::string> expected;
        for (const auto& incident : created) expected.push_back(incident.id.toString());
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(pendingCount(), 0u);
    }
}

TEST_F(StatusSyncTest, NothingWaitingIsLostWhateverTheBackendDoes) {
    const auto created = storeMany(3);
    struct Failure {
        const char* name;
        const char* path;
        FakeReply reply;
    };
    std::vector<Failure> failures;
    failures.push_back({"heartbeat refused", HEARTBEATS, FakeReply::error(TransportErrorKind::connectionRefused)});
    failures.push_back({"heartbeat 503", HEARTBEATS, FakeReply::status(503)});
    failures.push_back({"upload 500", LOGS, FakeReply::status(500)});
    failures.push_back({"upload times out", LOGS, FakeReply::status(200).after(seconds(31))});
    failures.push_back({"upload refused", LOGS, FakeReply::error(TransportErrorKind::connectionRefused)});
    for (auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const auto lastSync = manager->lastSyncTime();
        http.routeOnce("POST", failure.path, std::move(failure.reply));
        auto handle = spawn(main, manager->performSync());
        main.advance(seconds(31));
        ASSERT_TRUE(handle.done());
        EXPECT_EQ(pendingCount(), 3u);
        if (std::string(failure.path) == HEARTBEATS) {
            EXPECT_EQ(manager->lastSyncTime(), lastSync);
            EXPECT_EQ(console.linesStartingWith("❌ Status Sync Error: ").size(), 1u);
        } else {
            EXPECT_EQ(console.linesStartingWith("❌ Background Sync Error: ").size(), 1u);
        }
        console.clear();
    }
    EXPECT_EQ(telemetry.reports().size(), 2u);  // the two heartbeat failures, under "Heartbeat_Sync"

    // The session expires in the middle: renewed once, the batch is sent again and accepted.
    http.routeOnce("POST", LOGS, FakeReply::status(401));
    http.route("POST", "/api/auth/refresh-legacy", FakeReply::status(200, R"({"accessToken":"tok-2"})"));
    http.clearRequests();
    auto handle = spawn(main, manager->performSync());
    main.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(pendingCount(), 0u);
    ASSERT_EQ(uploads().size(), 2u);
    EXPECT_EQ(uploads()[0], uploads()[1]);
}

TEST_F(StatusSyncTest, AnAgentKilledBetweenUploadAndDeleteSendsTheBatchAgainAtWorstTwice) {
    const auto created = storeMany(2);
    http.routeOnce("POST", LOGS, FakeReply::status(200).held());
    manager->start();
    main.runUntilIdle();
    ASSERT_EQ(http.heldCount(), 1u);  // the backend has the batch; its answer never comes back
    manager.reset();                  // the process ends here
    store.reset();

    store = std::make_unique<IncidentLogger>(folder / "Ferrowline", main, main, telemetry, console);
    manager = makeManager();
    EXPECT_EQ(pendingCount(), 2u);
    manager->start();
    main.runUntilIdle();
    EXPECT_EQ(pendingCount(), 0u);
    ASSERT_EQ(uploads().size(), 2u);
    EXPECT_EQ(uploads()[0], uploads()[1]);
}

TEST_F(StatusSyncTest, ANewIncidentIsOnDiskWhileItsImmediateUploadIsInFlight) {
    const Incident incident = incidentAt(0);
    http.routeOnce("POST", LOGS, FakeReply::status(200).held());
    auto handle = spawn(main, manager->processNewIncident(incident));
    main.runUntilIdle();
    ASSERT_EQ(http.heldCount(), 1u);
    EXPECT_EQ(pendingCount(), 1u);
    handle.cancel();  // the process ends before the answer
    manager.reset();
    store.reset();

    store = std::make_unique<IncidentLogger>(folder / "Ferrowline", main, main, telemetry, console);
    manager = makeManager();
    auto cycle = spawn(main, manager->performSync());
    main.runUntilIdle();
    ASSERT_TRUE(cycle.done());
    EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{incident.id.toString()}, {incident.id.toString()}}));
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(StatusSyncTest, ANewIncidentGoesUpAtOnceOrWaitsInTheStoreForTheNextCycle) {
    const Incident first = incidentAt(0);
    runProcess(first);
    EXPECT_TRUE(console.contains("⚡️ Processing new incident: " + first.id.toString()));
    EXPECT_TRUE(console.contains("✅ Immediate sync successful for " + first.id.toString()));
    EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{first.id.toString()}}));
    EXPECT_EQ(pendingCount(), 0u);
    ASSERT_EQ(recent.incidents().size(), 1u);

    struct Failure {
        const char* name;
        FakeReply reply;
    };
    std::vector<Failure> failures;
    failures.push_back({"backend down", FakeReply::error(TransportErrorKind::connectionRefused, "refused")});
    failures.push_back({"500", FakeReply::status(500)});
    failures.push_back({"time-out", FakeReply::status(200).after(seconds(40))});
    std::vector<std::string> kept;
    for (auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const Incident incident = incidentAt(static_cast<int>(kept.size()) + 1);
        http.routeOnce("POST", LOGS, std::move(failure.reply));
        auto handle = spawn(main, manager->processNewIncident(incident));
        main.advance(seconds(31));
        ASSERT_TRUE(handle.done());
        kept.push_back(incident.id.toString());
        EXPECT_EQ(pendingCount(), kept.size());
        EXPECT_EQ(console.linesStartingWith("⚠️ Immediate sync failed (").size(), kept.size());
    }
    // Token expired and cannot be renewed: the incident waits as well.
    http.routeOnce("POST", LOGS, FakeReply::status(401));
    http.routeOnce("POST", "/api/auth/refresh-legacy", FakeReply::status(401));
    const Incident unauthorized = incidentAt(10);
    runProcess(unauthorized);
    kept.push_back(unauthorized.id.toString());
    EXPECT_EQ(pendingCount(), 4u);
    EXPECT_TRUE(console.contains("⚠️ Immediate sync failed (APIError.unauthorized). Saving to DB for retry."));
    EXPECT_EQ(recent.incidents().size(), 5u);

    // The next cycle takes them up, oldest first.
    platform.keychain.putItem({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false}, "tok-3");
    http.clearRequests();
    auto cycle = spawn(main, manager->performSync());
    main.runUntilIdle();
    ASSERT_TRUE(cycle.done());
    EXPECT_EQ(uploads(), std::vector<std::vector<std::string>>{kept});
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(StatusSyncTest, AnUnreadableRowIsSetAsideAndTheRowsBehindItStillGoUp) {
    const auto created = storeMany(3);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder / "Ferrowline" / "ferrowline.sqlite").c_str(), &db), SQLITE_OK);
        // The oldest row carries an action this version does not know.
        const std::string sql = "UPDATE incident SET actionTaken = 'Teleported submission' WHERE hex(id) = '" +
                                [&] {
                                    std::string hex;
                                    for (auto b : created[0].id.bytes) {
                                        static const char* digits = "0123456789ABCDEF";
                                        hex += digits[b >> 4];
                                        hex += digits[b & 15];
                                    }
                                    return hex;
                                }() +
                                "'";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
    auto cycle = spawn(main, manager->performSync());
    main.runUntilIdle();
    ASSERT_TRUE(cycle.done());
    EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{created[1].id.toString(), created[2].id.toString()}}));
    EXPECT_EQ(store->setAsideCount(), 1u);
    EXPECT_EQ(console.linesStartingWith("⚠️ [Incident Logger] Set aside an unreadable incident (").size(), 1u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "Ferrowline" / "ferrowline.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT actionTaken, reason FROM incident_set_aside", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "Teleported submission");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "stored incident has an unknown action");
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(StatusSyncTest, WithoutAccessibilityACycleSendsNothingAndAsksTheAgentToStop) {
    storeMany(2);
    axGranted = false;
    manager->start();
    main.runUntilIdle();
    EXPECT_EQ(http.requestCount(), 0u);
    EXPECT_EQ(stopRequests, 1);
    EXPECT_TRUE(console.contains("⚠️ Status Sync Skipped: Missing accessibility  permissions"));
    EXPECT_EQ(pendingCount(), 2u);
}

}  // namespace
}  // namespace fl
