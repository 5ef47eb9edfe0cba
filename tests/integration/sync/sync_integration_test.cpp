/*
 * Tests the agent's sync side (SyncAgent) against a server process started per test on a temporary
 * data folder, with the agent's loops driven on a virtual clock while HTTP goes over real sockets.
 * The fixture seeds a user, starts the server, signs in and hands that token to every agent it
 * makes; server state is changed and read back by running server commands on the same data folder.
 * The usual order is: start the loops, let `driveUntil` settle their first pulls, then let each
 * `advanceUntil(seconds(30), ...)` move one period and wait for that round's effect.
 */
#include "sync_agent.h"

#include "server_process.h"

#include "accessibility/unicode_text.h"
#include "runtime/hash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace fl::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class SyncIntegration : public ::testing::Test {
protected:
    // The user goes into the data folder before the server is started on it, and the token from
    // `signIn` is the one `makeAgent` passes to each agent.
    void SetUp() override {
        addUser(serverDir(), "alice", "correct horse");
        server.emplace(serverDir());
        token = signIn(*server, "alice", "correct horse");
    }

    fs::path serverDir() const { return temp.path() / "server"; }
    // The agent's files live here; the tests look for `target_apps.json` in this folder.
    fs::path agentDir() const { return temp.path() / "agent" / "Ferrowline"; }
    std::unique_ptr<SyncAgent> makeAgent() {
        return std::make_unique<SyncAgent>(agentDir(), server->baseUrl(), token);
    }
    // An `ASSERT_EQ` in a helper returns only from the helper, so the calling test keeps running
    // after a failed import unless it checks `HasFatalFailure`.
    void importConfig(const nlohmann::json& document) {
        const fs::path file = temp.path() / "config.json";
        std::ofstream(file) << document.dump();
        auto r = runServerCommand({"--data-dir", serverDir().string(), "config", "import", file.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // This uses `EXPECT_EQ` because gtest's `ASSERT_*` macros need a void function. If the
    // command's output is not JSON, `nlohmann::json::parse` throws.
    std::vector<std::string> serverIncidentIds() {
        auto r = runServerCommand({"--data-dir", serverDir().string(), "incidents", "list", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> ids;
        for (const auto& incident : nlohmann::json::parse(r.out)) ids.push_back(incident.at("id"));
        return ids;
    }
    // Lowercasing before sorting makes ids compare without regard to letter case, so "AB-1" and
    // "ab-1" end up equal. `v` is taken by value, so the caller's vector is left alone.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        for (auto& s : v) s = unicodeLowercased(s);
        std::sort(v.begin(), v.end());
        return v;
    }

    TempDir temp;
    std::optional<ServerProcess> server;
    std::string token;
};

TEST_F(SyncIntegration, AFirstRunWithoutTheBackendWaitsOnTheBuiltInPolicyAndTakesTheTargetsWhenItAppears) {
    // The port is kept so the restarted server listens on the same address the agent was built
    // with.
    const int port = server->port();
    server->stop();
    auto agent = makeAgent();
    // The built-in policy is installed up front, so once the targets arrive `evaluate` can match
    // without any policy fetch.
    agent->policies.updatePolicies({PoliciesService::createDefaultPolicy()});
    // The retry that the later `advanceUntil` waits for comes from this scheduler, so it is
    // started before the failing refresh.
    agent->targetService.startScheduler();
    // `run` returns the error the task ended with, so `has_value()` here means the load failed,
    // just as the refresh below does.
    EXPECT_TRUE(agent->run(agent->targetService.loadFromCache()).has_value());
    EXPECT_TRUE(agent->console.contains("ℹ️ [TargetService] No cache file found (first run). Will rely on network."));
    EXPECT_TRUE(agent->run(agent->targetService.refresh()).has_value());
    EXPECT_TRUE(agent->targetService.isAwaitingBackend());
    EXPECT_FALSE(agent->targets.isMonitored("slack"));

    // The backend comes up on the same address; the next retry, 30 s later, brings the targets.
    server.emplace(serverDir(), std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
    // Moving 30 s of virtual time makes the scheduled retry due; the request it sends is then
    // answered by the real server.
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return agent->targetService.hasActiveConfiguration(); }));
    EXPECT_FALSE(agent->targetService.isAwaitingBackend());
    for (const char* name : {"slack", "gnome-terminal", "konsole", "firefox", "google-chrome", "code", "discord"}) {
        EXPECT_TRUE(agent->targets.isMonitored(name)) << name;
    }
    // The built-in policy now applies to an API key typed into Slack.
    agent->targets.setActiveApp("slack", 4242);
    const auto violation = agent->policies.evaluate(std::string("API_KEY"), std::string("here is my key"));
    ASSERT_TRUE(violation);
    EXPECT_EQ(violation->policyId, "001");
    // A successful refresh leaves the cache file behind.
    EXPECT_TRUE(fs::exists(agentDir() / "target_apps.json"));
}

TEST_F(SyncIntegration, ATamperedCacheIsPurgedAndTheBackendRestoresIt) {
    auto agent = makeAgent();
    // The refresh comes first so that there is a valid cache file to tamper with.
    ASSERT_EQ(agent->run(agent->targetService.refresh()), std::nullopt);
    const fs::path cache = agentDir() / "target_apps.json";
    std::string bytes;
    {
        std::ifstream in(cache, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The position of the opening quote plus one is the S of "Slack", so exactly one byte changes
    // and the file keeps its size and stays valid JSON. Only the hash check can catch it.
    bytes[bytes.find("\"Slack\"") + 1] = 'X';  // "Xlack": one changed byte
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;

    // The next start (same keychain, same folder) refuses the file and purges it.
    TargetManager restarted(agent->console);
    TargetService next(agent->backend, agent->keychain, restarted, agentDir(), agent->main, agent->telemetry,
                       agent->console);
    EXPECT_EQ(agent->run(next.loadFromCache()), "TAMPERING DETECTED: Hash mismatch");
    EXPECT_FALSE(fs::exists(cache));
    // Neither the original name nor the tampered one is monitored, so nothing from the refused
    // file was applied.
    EXPECT_FALSE(restarted.isMonitored("slack"));
    EXPECT_FALSE(restarted.isMonitored("xlack"));
    ASSERT_EQ(agent->run(next.refresh()), std::nullopt);
    EXPECT_TRUE(restarted.isMonitored("slack"));
    // A clean load after the refresh shows that the refresh wrote a new cache that passes the
    // check.
    EXPECT_EQ(agent->run(next.loadFromCache()), std::nullopt);
}

TEST_F(SyncIntegration, AnEmptyTargetListOnTheServerKeepsThePreviousConfiguration) {
    auto agent = makeAgent();
    ASSERT_EQ(agent->run(agent->targetService.refresh()), std::nullopt);
    ASSERT_TRUE(agent->targets.isMonitored("slack"));
    importConfig({{"monitoredApps", nlohmann::json::array()}});
    // The refresh still ends without an error (nullopt). The failure shows only in the console
    // line and in the last telemetry phase checked below.
    EXPECT_EQ(agent->run(agent->targetService.refresh()), std::nullopt);
    EXPECT_TRUE(agent->targets.isMonitored("slack"));
    EXPECT_TRUE(agent->targetService.hasActiveConfiguration());
    EXPECT_TRUE(agent->console.contains("⚠️ [TargetService] Refresh failed (Received empty rule set from backend); "
                                        "continuing with existing valid configuration."));
    const auto reports = agent->telemetry.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "Refresh_Failed_Fallback_To_Cache");
}

TEST_F(SyncIntegration, ARuleAndAnAllowListEntrySetOnTheServerReachTheScanWithinOneLoop) {
    auto agent = makeAgent();
    agent->rules.start();
    agent->allowList.start();
    // Counting exactly one line of each kind makes sure each loop made one first pull and no more
    // before the rules change.
    ASSERT_TRUE(agent->driveUntil([&] {
        return agent->console.count("✅ [Rules] Synced 0 rules from server.") == 1 &&
               agent->console.count("✅ [AllowList] Updated: 0 Allowed Hashes") == 1;
    }));
    EXPECT_TRUE(agent->rules.scan("deploy key ACME-482913").empty());

    // This text matches the rule's regex. The allow-list holds only its SHA-256 hash, not the
    // plain text.
    const std::string harmless = "ACME-000000";
    importConfig({{"secretRules",
                   {{{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"displayName", "API_KEY"}, {"regex", "ACME-[0-9]{6}"}}}},
                  {"allowlist",
                   {{{"id", "0190A2B4-0000-7000-8000-000000000002"}, {"value", sha256Hex(harmless)}, {"type", "EXACT"}}}}});
    // One 30 s period is enough for both loops to take the new rule and the new entry.
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] {
        return agent->console.contains("✅ [Rules] Synced 1 rules from server.") &&
               agent->console.contains("✅ [AllowList] Updated: 1 Allowed Hashes");
    }));
    const auto found = agent->rules.scan("deploy key ACME-482913 and " + harmless);
    // `scan` reports both matches. The allow-list is a separate check on each match's hash, so the
    // harmless one is found here and let through only by `isAllowed`.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].text, "ACME-482913");
    EXPECT_FALSE(agent->allowList.isAllowed(sha256Hex(found[0].text)));
    EXPECT_TRUE(agent->allowList.isAllowed(sha256Hex(found[1].text)));
    agent->rules.stop();
    agent->allowList.stop();
}

// The expected uploads are 50, 100 and then 120, so 120 = 50 + 50 + 20, which is three cycles.
TEST_F(SyncIntegration, OneHundredTwentyWaitingIncidentsDrainInThreeCycles) {
    auto agent = makeAgent();
    std::vector<std::string> created;
    for (int i = 0; i < 120; ++i) {
        const Incident incident = agent->newIncident(i);
        created.push_back(incident.id.toString());
        agent->store.save(incident);
    }
    // Any work the saves queued on the main executor runs here, before the sync loop starts
    // counting what is stored.
    agent->main.runUntilIdle();
    agent->status.start();
    const auto uploads = [&] { return agent->console.count("✅ Background Sync: Success. Deleting from DB."); };
    // Waiting for `lastSyncTime` as well makes sure the first cycle has finished, not just its
    // upload.
    ASSERT_TRUE(agent->driveUntil([&] { return uploads() == 1 && agent->status.lastSyncTime(); }));
    EXPECT_EQ(serverIncidentIds().size(), 50u);
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return uploads() == 2; }));
    EXPECT_EQ(serverIncidentIds().size(), 100u);
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return uploads() == 3; }));
    EXPECT_EQ(agent->console.linesStartingWith("📤 Background Sync: Uploading ").size(), 3u);
    EXPECT_TRUE(agent->console.contains("📤 Background Sync: Uploading 20 incidents..."));
    // Every created id reaches the server, compared without regard to case.
    EXPECT_EQ(sorted(serverIncidentIds()), sorted(created));
    EXPECT_EQ(agent->pending(), 0u);
    agent->status.stop();

    // The heartbeats told the server this desktop's protection state and notification permission.
    const auto devices = runServerCommand({"--data-dir", serverDir().string(), "devices", "list", "--json"});
    ASSERT_EQ(devices.exitCode, 0) << devices.err;
    const auto list = nlohmann::json::parse(devices.out);
    ASSERT_EQ(list.size(), 1u) << devices.out;
    EXPECT_EQ(list[0].value("protection", ""), "running") << devices.out;
    EXPECT_EQ(list[0].value("notifications", ""), "denied") << devices.out;
}

TEST_F(SyncIntegration, EveryIncidentArrivesExactlyOnceAcrossABackendOutage) {
    const int port = server->port();
    auto agent = makeAgent();
    agent->status.start();
    // Waiting for the first status cycle means the later background cycles come at steps of 30 s
    // of virtual time.
    ASSERT_TRUE(agent->driveUntil([&] { return agent->status.lastSyncTime().has_value(); }));

    std::vector<std::string> created;
    const auto record = [&](int n) {
        Incident incident = agent->newIncident(n);
        created.push_back(incident.id.toString());
        // `processNewIncident` tries an immediate upload. The tests expect it to end without error
        // even when that upload fails, which leaves the incident waiting locally.
        return agent->run(agent->status.processNewIncident(std::move(incident)));
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(record(i), std::nullopt);
    EXPECT_EQ(serverIncidentIds().size(), 5u);

    server->stop();
    for (int i = 5; i < 60; ++i) ASSERT_EQ(record(i), std::nullopt);
    // 60 − 5 = 55 incidents were recorded while the server was down, and each logged one failed
    // immediate sync.
    EXPECT_EQ(agent->console.linesStartingWith("⚠️ Immediate sync failed (").size(), 55u);
    const auto errors = [&] { return agent->console.linesStartingWith("❌ Status Sync Error: ").size(); };
    // Two background cycles fail while the server is down; the incidents must survive both.
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return errors() == 1; }));
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return errors() == 2; }));

    server.emplace(serverDir(), std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
    // At 50 per upload, the 55 waiting incidents take two cycles. The cap of three bounds the
    // loop, and the `pending()` check ends it early.
    for (int cycle = 0; cycle < 3 && agent->pending() > 0; ++cycle) {
        const auto before = agent->console.count("✅ Background Sync: Success. Deleting from DB.");
        ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] {
            return agent->console.count("✅ Background Sync: Success. Deleting from DB.") == before + 1;
        }));
    }
    EXPECT_EQ(agent->pending(), 0u);
    const auto onServer = serverIncidentIds();
    // If the set and the list have the same size, no id was uploaded twice.
    EXPECT_EQ(std::set<std::string>(onServer.begin(), onServer.end()).size(), onServer.size());
    EXPECT_EQ(sorted(onServer), sorted(created));
    agent->status.stop();
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

// The failure text lists each "METHOD PATH STATUS" with its count, then every console line.
// `statuses()` hands back a copy taken under the client's lock.
std::string answersOf(SyncAgent& agent) {
    std::string out;
    for (const auto& [answer, count] : agent.http.statuses()) out += answer + " x" + std::to_string(count) + "\n";
    for (const auto& line : agent.console.lines()) out += line + "\n";
    return out;
}

// The administrator adds a chat client with its group on the running server: the agent takes it
// within one check, judges it by the group's policy, and follows a later change of group. While
// nothing changes, the checks cost the server a 304 each.
TEST_F(SyncIntegration, AnAppAddedOnTheServerWithItsGroupReachesTheAgentWithinOneCheck) {
    auto agent = makeAgent();
    agent->policies.updatePolicies({PoliciesService::createDefaultPolicy()});
    // This refresh makes the one expected 200 for targeting; every scheduled check after it should
    // get a 304.
    ASSERT_EQ(agent->run(agent->targetService.refresh()), std::nullopt);
    agent->targetService.startScheduler();
    // Every other loop runs beside the checks, on the same connections.
    agent->rules.start();
    agent->allowList.start();
    agent->status.start();
    // The loops' first pulls are answered before the clock moves on, as on a live agent.
    ASSERT_TRUE(agent->driveUntil([&] {
        return agent->console.contains("✅ [Rules] Synced 0 rules from server.") &&
               agent->console.contains("✅ [AllowList] Updated: 0 Allowed Hashes") && agent->http.inFlight() == 0;
    })) << answersOf(*agent);
    const std::string notModified = "GET /api/targeting/apps 304";
    for (int period = 1; period <= 3; ++period) {
        ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] {
            // `operator[]` works on the copy that `statuses()` returns, so a status not seen yet
            // reads as 0 without changing the client's map. In period n, each endpoint should have
            // exactly n 304s.
            return agent->http.statuses()[notModified] == static_cast<std::size_t>(period) &&
                   agent->http.statuses()["GET /api/secret-rules 304"] == static_cast<std::size_t>(period) &&
                   agent->http.statuses()["GET /api/allowlist 304"] == static_cast<std::size_t>(period) &&
                   agent->http.inFlight() == 0;
        })) << period << "\n" << answersOf(*agent);
    }
    EXPECT_FALSE(agent->console.contains("❌ [Rules] Sync failed: APIError.badResponse"));
    // Every answer is either a 200 or a 304; an error status on any path fails here.
    for (const auto& [answer, count] : agent->http.statuses())
        EXPECT_TRUE(answer.ends_with(" 200") || answer.ends_with(" 304")) << answer << " x" << count;
    EXPECT_EQ(agent->http.statuses()["GET /api/targeting/apps 200"], 1u);
    EXPECT_EQ(agent->http.statuses()["GET /api/allowlist 200"], 1u);
    EXPECT_FALSE(agent->targets.isMonitored("hexchat"));

    auto exported = runServerCommand({"--data-dir", serverDir().string(), "config", "export"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    auto apps = nlohmann::json::parse(exported.out).at("monitoredApps");
    // The new app is added to the exported list, and the whole list is imported, so the existing
    // apps stay monitored.
    apps.push_back({{"id", "hexchat"},
                    {"processName", "Hexchat"},
                    {"group", "chat"},
                    {"isEnabled", true},
                    {"targets",
                     {{{"id", "hexchat-1"},
                       {"targetType", "Input"},
                       {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextField"}}}}}}}});
    importConfig({{"monitoredApps", apps}});
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return agent->targets.isMonitored("hexchat"); }));
    // The window is made active by process name, and the checks below judge it under its group's
    // policy.
    agent->targets.setActiveApp("Hexchat", 4242);
    auto violation = agent->policies.evaluate(std::string("PASSWORD"), std::string("my password is hunter2"));
    ASSERT_TRUE(violation);
    EXPECT_EQ(violation->rule.id, "chat-browser-secrets");
    EXPECT_EQ(violation->rule.action, PolicyAction::blockRemediate);

    // A group no policy names: the prompt still offers the secure options.
    apps.back()["group"] = "irc";
    importConfig({{"monitoredApps", apps}});
    // The app made active earlier stays active, so the wait ends once its group reads as "irc".
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] {
        return agent->targets.currentActiveApp() && agent->targets.currentActiveApp()->group == "irc";
    }));
    violation = agent->policies.evaluate(std::string("PASSWORD"), std::string("my password is hunter2"));
    ASSERT_TRUE(violation);
    EXPECT_EQ(violation->rule.id, "other-app-secrets");
    EXPECT_EQ(violation->applicationgroup, "irc");
    EXPECT_EQ(violation->rule.action, PolicyAction::blockRemediate);
    // The target checks are stopped along with the other loops before the agent is torn down.
    agent->targetService.invalidateScheduler();
    agent->rules.stop();
    agent->allowList.stop();
    agent->status.stop();
}

// The administrator changes a group's policy on the running server: the agent's evaluation follows
// within one period, and while nothing changes each question costs a 304.
TEST_F(SyncIntegration, AGroupsPolicyChangedOnTheServerIsAppliedWithinOnePeriod) {
    auto agent = makeAgent();
    agent->policiesSync.startScheduler();
    // `inChat` renders the verdict as "action@policyId", or "none", so one string comparison
    // covers both the action and the policy.
    auto inChat = [&]() -> std::string {
        const auto v = agent->policies.evaluateInGroup("chat", std::string("API_KEY"), std::string("key"));
        return v ? std::string(rawValue(v->rule.action)) + "@" + v->policyId : "none";
    };
    ASSERT_TRUE(agent->driveUntil([&] { return inChat() == "BlockRemediate@organisation"; })) << answersOf(*agent);
    // One period with no change has to cost exactly one 304 on the policies path.
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] {
        return agent->http.statuses()["GET /api/policies 304"] == 1u && agent->http.inFlight() == 0;
    })) << answersOf(*agent);

    auto exported = runServerCommand({"--data-dir", serverDir().string(), "config", "export"});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    auto lines = nlohmann::json::parse(exported.out).at("policies");
    // Only the chat group's API_KEY line is changed to Warn, and the file imported below carries
    // only "policies".
    for (auto& line : lines)
        if (line["group"] == "chat" && line["label"] == "API_KEY") line["action"] = "Warn";
    const auto file = temp.path() / "policies.json";
    std::ofstream(file) << nlohmann::json{{"policies", lines}}.dump();
    const auto imported = runServerCommand({"--data-dir", serverDir().string(), "config", "import", file.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    ASSERT_TRUE(agent->advanceUntil(seconds(30), [&] { return inChat() == "Warn@organisation"; })) << answersOf(*agent);
    // There are two 200s: the first pull and the one after the change. Every check in between got
    // a 304.
    EXPECT_EQ(agent->http.statuses()["GET /api/policies 200"], 2u);
    agent->policiesSync.invalidateScheduler();
}

}  // namespace
}  // namespace fl::test
