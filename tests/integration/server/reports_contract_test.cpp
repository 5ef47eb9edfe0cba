/*
 * Contract tests of the endpoints the agent reports to: heartbeats, incident batches, telemetry
 * records and the JSON errors for bad bodies. Each test posts as the fixture's signed-in user and
 * reads the stored rows back through adminList, so they check both the answer and what was kept.
 */
#include "server_fixture.h"

namespace fl::test {
namespace {

using nlohmann::json;

// Builds a valid incident whose id ends in n, zero-padded to 12 digits: n = 1 gives
// …-000000000001. metadata is a JSON-encoded string, not an object.
json incident(int n, const std::string& action = "Redacted submission") {
    char id[64];
    std::snprintf(id, sizeof id, "0190A2B4-0000-7000-8000-%012d", n);
    return {{"id", id},
            {"ruleId", "slack-secrets"},
            {"appName", "Ferrowline Chat GTK"},
            {"actionTaken", action},
            {"timestamp", "2025-01-31T09:15:00Z"},
            {"snippetHash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"metadata", R"({"entity_types":"API_KEY, PASSWORD"})"},
            {"synced", false}};
}

// Reused by several tests; copies change single fields.
const json HEARTBEAT{{"hostname", "Linux"}, {"agentVersion", "0.1.0"}, {"policyVersion", "1"}, {"osVersion", "Debian 12"}};

TEST_F(ServerTest, HeartbeatsKeepOneDevicePerSignInWithFirstAndLastSeen) {
    ASSERT_EQ(postJson("/api/sync/heartbeats", HEARTBEAT)->status, 200);
    auto second = HEARTBEAT;
    second["agentVersion"] = "0.2.0";
    // Same sign-in, newer agent version: it updates the existing device rather than adding
    // another.
    ASSERT_EQ(postJson("/api/sync/heartbeats", second)->status, 200);

    auto devices = adminList("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["username"], "alice");
    EXPECT_EQ(devices[0]["hostname"], "Linux");
    EXPECT_EQ(devices[0]["agentVersion"], "0.2.0") << "the latest heartbeat's versions";
    EXPECT_EQ(devices[0]["osVersion"], "Debian 12");
    // The counter shows both heartbeats reached the single device row.
    EXPECT_EQ(devices[0]["heartbeats"], 2);
    EXPECT_LE(devices[0]["firstSeen"].get<std::string>(), devices[0]["lastSeen"].get<std::string>());

    const auto otherSignIn = signIn(*server, "alice", "correct horse");
    // A second sign-in by the same user on the same hostname counts as a second device.
    ASSERT_EQ(post("/api/sync/heartbeats", HEARTBEAT.dump(), otherSignIn)->status, 200);
    EXPECT_EQ(adminList("devices").size(), 2u);
}

TEST_F(ServerTest, AnIncidentBatchPostedTwiceIsStoredOnce) {
    const json batch{incident(1), incident(2, "Warn submission"), incident(3, "Ignored submission")};
    auto first = postJson("/api/sync/logs", batch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // The answer reports counts: "stored" on the first upload, "duplicates" on the repeat.
    EXPECT_EQ(bodyOf(first)["stored"], 3);
    auto second = postJson("/api/sync/logs", batch);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200) << "a repeated upload is a success for the agent, which then deletes its copy";
    EXPECT_EQ(bodyOf(second)["duplicates"], 3);

    const auto stored = adminList("incidents");
    ASSERT_EQ(stored.size(), 3u);
    // The stored rows come back in the order they were posted, and the user comes from the
    // sign-in, not from the body.
    EXPECT_EQ(stored[0]["id"], "0190A2B4-0000-7000-8000-000000000001");
    EXPECT_EQ(stored[0]["ruleId"], "slack-secrets");
    EXPECT_EQ(stored[0]["actionTaken"], "Redacted submission");
    EXPECT_EQ(stored[0]["timestamp"], "2025-01-31T09:15:00Z");
    EXPECT_EQ(stored[0]["metadata"], R"({"entity_types":"API_KEY, PASSWORD"})");
    EXPECT_EQ(stored[0]["username"], "alice");
    EXPECT_EQ(stored[1]["actionTaken"], "Warn submission");
}

TEST_F(ServerTest, IncidentIdsAreMatchedWhateverTheirCase) {
    auto lower = incident(9);
    lower["id"] = "0190a2b4-0000-7000-8000-000000000009";
    // The same id in lowercase and then uppercase leaves one row, so ids are compared ignoring
    // case.
    ASSERT_EQ(postJson("/api/sync/logs", json::array({lower}))->status, 200);
    ASSERT_EQ(postJson("/api/sync/logs", json::array({incident(9)}))->status, 200);
    EXPECT_EQ(adminList("incidents").size(), 1u);
}

TEST_F(ServerTest, OptionalRuleIdAndPreciseTimestampsAreKeptAsSent) {
    auto noRule = incident(4);
    noRule.erase("ruleId");
    noRule["timestamp"] = "2025-01-31T10:15:00.250+01:00";
    ASSERT_EQ(postJson("/api/sync/logs", json::array({noRule}))->status, 200);
    const auto stored = adminList("incidents");
    ASSERT_EQ(stored.size(), 1u);
    // A missing ruleId stays missing; the timestamp's milliseconds and offset are returned exactly
    // as sent.
    EXPECT_FALSE(stored[0].contains("ruleId"));
    EXPECT_EQ(stored[0]["timestamp"], "2025-01-31T10:15:00.250+01:00");
}

TEST_F(ServerTest, ABatchWithOneBadIncidentIsRefusedWholeNamingIt) {
    struct Case {
        std::string field;
        json value;
    };
    const std::vector<Case> cases{
        {"id", "not-a-uuid"},          {"id", 12},
        {"appName", nullptr},          {"actionTaken", ""},
        {"timestamp", "yesterday"},    {"snippetHash", "abc"},
        {"metadata", json::object()},  {"synced", "no"},
        {"appName", std::string(300, 'x')},
    };
    for (const auto& c : cases) {
        auto bad = incident(2);
        // Only element [1] is spoiled, while [0] stays valid, so each error must name index 1 and
        // the field.
        bad[c.field] = c.value;
        auto res = postJson("/api/sync/logs", json{incident(1), bad});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << c.field << " = " << c.value;
        const auto error = bodyOf(res)["error"].get<std::string>();
        EXPECT_EQ(error.rfind("[1]." + c.field, 0), 0u) << error;
    }
    auto notArray = postJson("/api/sync/logs", incident(1));
    EXPECT_EQ(notArray->status, 400);
    // Checked after all the cases: even the valid first incident of each refused batch was never
    // stored.
    EXPECT_TRUE(adminList("incidents").empty()) << "a refused batch stores nothing";
}

TEST_F(ServerTest, TelemetryRecordsAreKept) {
    const json record{{"timestamp", "2025-01-31T09:15:00Z"},
                      {"phase", "Heartbeat_Sync"},
                      {"error_message", "Failed after 1.500s. Error: offline"},
                      {"os_version", "Debian 12"},
                      {"network_type", "Ethernet"}};
    ASSERT_EQ(postJson("/api/telemetry/error", record)->status, 200);
    auto missing = record;
    missing.erase("network_type");
    auto res = postJson("/api/telemetry/error", missing);
    EXPECT_EQ(res->status, 400);
    // The telemetry error names the missing field exactly.
    EXPECT_EQ(bodyOf(res)["error"], "network_type: is required");

    const auto stored = adminList("telemetry");
    ASSERT_EQ(stored.size(), 1u);
    for (const auto& key : {"timestamp", "phase", "error_message", "os_version", "network_type"})
        EXPECT_EQ(stored[0][key], record[key]) << key;
    EXPECT_EQ(stored[0]["username"], "alice");
}

TEST_F(ServerTest, MalformedAndOversizedBodiesGetAJsonError) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/api/sync/heartbeats", "{not json"},
        {"/api/sync/heartbeats", R"({"hostname":1,"agentVersion":"1","policyVersion":"1","osVersion":"x"})"},
        {"/api/sync/heartbeats", "null"},
        {"/api/telemetry/error", ""},
        {"/api/secret-shares", "[]"},
    };
    for (const auto& [path, body] : cases) {
        // Every case is posted with a valid token, so the 400 comes from the body alone.
        auto res = post(path, body, token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << path << " " << body;
        EXPECT_TRUE(bodyOf(res)["error"].is_string()) << res->body;
    }
    // Past the cap the server answers 413 and stops reading; a client still writing may see the
    // connection cut instead.
    auto huge = post("/api/sync/logs", std::string(9 * 1024 * 1024, ' '), token);
    if (huge) {
        EXPECT_EQ(huge->status, 413);
        EXPECT_TRUE(bodyOf(huge)["error"].is_string()) << huge->body;
    }
    // A body of about 2 KB, posted without a token, is still over this route's own smaller cap.
    auto refresh = post("/api/auth/refresh-legacy", "{\"token\": \"" + std::string(2000, 'a') + "\"}", "");
    ASSERT_TRUE(refresh) << "a small body over its route's cap is answered";
    EXPECT_EQ(refresh->status, 413);
    // 100 nested arrays are refused with an error that names the depth, not a generic parse error.
    auto nested = post("/api/sync/logs", std::string(100, '[') + std::string(100, ']'), token);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->status, 400);
    EXPECT_NE(bodyOf(nested)["error"].get<std::string>().find("nested deeper"), std::string::npos);

    // Unknown routes also answer with a JSON error body.
    auto unknown = get("/api/nothing-here", token);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(bodyOf(unknown)["error"].is_string());
}

}  // namespace
}  // namespace fl::test
