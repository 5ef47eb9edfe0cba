// The database going away while agents report: the server answers 503 with a plain reason instead
// of hanging or claiming to have stored anything, and serves again once the database is back,
// without a restart.

#include "postgres_cluster.h"
#include "server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json incident(int n) {
    char id[64];
    std::snprintf(id, sizeof id, "0190A2B4-0000-7000-8000-%012d", n);
    return {{"id", id},
            {"appName", "Ferrowline Terminal"},
            {"actionTaken", "Blocked submission"},
            {"timestamp", "2025-01-31T09:15:00Z"},
            {"snippetHash", std::string(64, 'c')},
            {"metadata", "{}"},
            {"synced", false}};
}

// Polls `done` until it holds or the time is up.
template <typename Fn>
bool waitFor(Fn done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

int healthStatus(const ServerProcess& server) {
    auto res = server.client().Get("/healthz");
    return res ? res->status : -1;
}

TEST(DatabaseOutage, RequestsFailWith503WhileTheDatabaseIsDownAndSucceedAgainWithoutARestart) {
    // A cluster of its own: stopping the shared one would disturb the other tests.
    auto cluster = PostgresCluster::start();
    const auto url = cluster->createDatabase();
    const std::vector<std::string> database{"--database", url, "--database-password-file",
                                            cluster->passwordFile().string()};
    auto args = database;
    args.insert(args.end(), {"user", "add", "alice", "--password-stdin"});
    ASSERT_EQ(runServerCommand(args, "correct horse\n").exitCode, 0);
    TempDir temp;
    ServerProcess server(temp.path() / "data", database);
    const auto token = signIn(server, "alice", "correct horse");
    EXPECT_EQ(healthStatus(server), 200);

    // Agents keep sending batches of fresh incidents throughout.
    std::atomic<bool> stop{false};
    std::atomic<int> next{1};
    std::atomic<int> accepted{0};
    std::atomic<int> unavailable{0};
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::string> unexpected;
    std::vector<std::thread> agents;
    for (int a = 0; a < 4; ++a) {
        agents.emplace_back([&] {
            auto c = server.client();
            while (!stop) {
                json batch = json::array();
                for (int i = 0; i < 5; ++i) batch.push_back(incident(next++));
                auto res = c.Post("/api/sync/logs", bearer(token), batch.dump(), "application/json");
                std::lock_guard lock(mutex);
                if (res && res->status == 200) {
                    ++accepted;
                    for (const auto& i : batch) acknowledged.insert(i["id"].get<std::string>());
                } else if (res && res->status == 503 &&
                           json::parse(res->body).value("error", "").find("database is unavailable") != std::string::npos) {
                    ++unavailable;
                } else {
                    unexpected.push_back(res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error()));
                }
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return accepted >= 10; }, std::chrono::seconds(60)));
    cluster->stopServer();
    EXPECT_TRUE(waitFor([&] { return unavailable >= 10; }, std::chrono::seconds(60)));
    EXPECT_EQ(healthStatus(server), 503);

    cluster->startServer();
    EXPECT_TRUE(waitFor([&] { return healthStatus(server) == 200; }, std::chrono::seconds(60)));
    const int before = accepted;
    EXPECT_TRUE(waitFor([&] { return accepted >= before + 10; }, std::chrono::seconds(60))) << "serves again";
    stop = true;
    for (auto& t : agents) t.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();

    // Every batch acknowledged is stored: a 200 was never given for a write the database lost.
    args = database;
    args.insert(args.end(), {"incidents", "list", "--json"});
    auto listed = runServerCommand(args);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::set<std::string> stored;
    for (const auto& i : json::parse(listed.out)) stored.insert(i["id"].get<std::string>());
    for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was acknowledged but not stored";
}

}  // namespace
}  // namespace fl::test
