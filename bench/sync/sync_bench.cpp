// Prints what the sync side of an agent costs against a local ferrowline-server:
//  1. requests per minute of an idle agent (heartbeat, rule and allow-list pulls, hourly target
//     refresh), counted over one virtual hour of its loops with real HTTP;
//  2. upload throughput of a backlog of incidents (10,000 by default) stored in the agent's SQLite
//     file, sent by the agent's own sync loop in batches of 50, and how long it takes at the
//     product's pace between batches.
//
// Usage: sync_bench [--incidents N]

#include "server_process.h"
#include "sync_agent.h"

#include "accessibility/unicode_text.h"
#include "runtime/time_format.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <string>

using namespace fl;
using namespace fl::test;

namespace {

// Writes the backlog in one transaction, in the store's own row format, so that filling it does
// not dominate the run; the upload then reads it back through the store.
void fillStore(SyncAgent& agent, int count, std::vector<std::string>& created) {
    sqlite3* db = nullptr;
    if (sqlite3_open(agent.store.databasePath().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open store");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       R"sql(INSERT INTO "incident" ("id", "ruleId", "appName", "actionTaken", "timestamp", "snippetHash",
                             "metadata", "synced") VALUES (?, NULL, ?, ?, ?, ?, ?, 0))sql",
                       -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        const Incident incident = agent.newIncident(i);
        created.push_back(incident.id.toString());
        const std::string action(rawValue(incident.actionTaken));
        const std::string timestamp = formatUtcMillis(incident.timestamp);
        sqlite3_bind_blob(insert, 1, incident.id.bytes.data(), static_cast<int>(incident.id.bytes.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, incident.appName.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, action.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, timestamp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, incident.snippetHash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, incident.metadata.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    int backlog = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--incidents") == 0) backlog = std::stoi(argv[i + 1]);
    }
    TempDir temp;
    const auto serverDir = temp.path() / "server";
    addUser(serverDir, "bench", "bench password");
    ServerProcess server(serverDir);
    const std::string token = signIn(server, "bench", "bench password");

    // 1. An idle agent: every loop running, nothing to upload, one virtual hour.
    {
        SyncAgent agent(temp.path() / "idle" / "Ferrowline", server.baseUrl(), token);
        // With a list in force, as on a running desktop: the 30-second change checks run.
        if (auto error = agent.run(agent.targetService.refresh())) {
            std::fprintf(stderr, "no monitored applications: %s\n", error->c_str());
            return 1;
        }
        agent.targetService.startScheduler();
        agent.status.start();
        agent.rules.start();
        agent.allowList.start();
        agent.driveUntil([&] { return agent.http.total() >= 3; });
        const auto start = agent.http.total();
        constexpr int MINUTES = 60;
        for (int second = 0; second < MINUTES * 60; ++second) {
            agent.main.advance(std::chrono::seconds(1));
            // Each pull's answer is taken before the clock moves on, as on a live agent.
            agent.driveUntil([&] { return agent.http.inFlight() == 0; }, std::chrono::seconds(5));
        }
        // Let the last turn's answers arrive.
        agent.driveUntil([] { return false; }, std::chrono::milliseconds(300));
        const double perMinute = static_cast<double>(agent.http.total() - start) / MINUTES;
        std::printf("idle agent: %.2f requests per minute over %d virtual minutes\n", perMinute, MINUTES);
        for (const auto& [path, count] : agent.http.counts()) std::printf("  %-32s %zu\n", path.c_str(), count);
        std::printf("  answers:\n");
        for (const auto& [answer, count] : agent.http.statuses()) std::printf("  %-36s %zu\n", answer.c_str(), count);
        agent.status.stop();
        agent.rules.stop();
        agent.allowList.stop();
        agent.targetService.invalidateScheduler();
    }

    // 2. A backlog.
    {
        SyncAgent agent(temp.path() / "backlog" / "Ferrowline", server.baseUrl(), token);
        std::vector<std::string> created;
        fillStore(agent, backlog, created);
        // The agent's own loop: a heartbeat, then batch after batch with the backlog pause between
        // them on the virtual clock, each request and store write real.
        const auto begin = std::chrono::steady_clock::now();
        const auto uploaded = [&] { return agent.console.count("✅ Background Sync: Success. Deleting from DB."); };
        agent.status.start();
        Duration virtualElapsed{};
        std::size_t batches = 0;
        while (agent.pending() > 0 && virtualElapsed < std::chrono::hours(1)) {
            const auto before = uploaded();
            if (batches > 0) {
                agent.main.advance(StatusSyncManager::BACKLOG_PAUSE);
                virtualElapsed += StatusSyncManager::BACKLOG_PAUSE;
            }
            if (!agent.driveUntil([&] { return uploaded() > before && agent.http.inFlight() == 0; },
                                  std::chrono::seconds(60))) {
                std::fprintf(stderr, "batch %zu did not upload\n", batches);
                return 1;
            }
            ++batches;
            // The batch's delete and the loop's next pause settle before the clock moves.
            agent.driveUntil([] { return false; }, std::chrono::milliseconds(5));
        }
        agent.status.stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("backlog of %d incidents: %zu batches of at most 50 in %.2f s of work, %.0f incidents/s\n",
                    backlog, batches, seconds, backlog / seconds);
        std::printf("  at the product's pace (%lld ms between batches) the backlog is on the server after %.0f s\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                        StatusSyncManager::BACKLOG_PAUSE).count()),
                    std::chrono::duration<double>(virtualElapsed).count() + seconds);
        auto listed = runServerCommand({"--data-dir", serverDir.string(), "incidents", "list", "--json"});
        std::set<std::string> onServer;
        std::size_t rows = 0;
        for (const auto& incident : nlohmann::json::parse(listed.out)) {
            onServer.insert(unicodeLowercased(incident.at("id").get<std::string>()));
            ++rows;
        }
        std::set<std::string> expected;
        for (const auto& id : created) expected.insert(unicodeLowercased(id));
        std::printf("  server holds %zu incidents, %s\n", rows,
                    onServer == expected && rows == expected.size() ? "each created one exactly once"
                                                                    : "NOT the created set exactly once");
    }
    return 0;
}
