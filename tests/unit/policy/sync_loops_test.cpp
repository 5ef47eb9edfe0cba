#include "backend/api_error.h"
#include "configuration_doubles.h"
#include "recording_telemetry_reporter.h"
#include "accessibility/target_manager.h"
#include "policy/allow_list_manager.h"
#include "policy/policies_service.h"
#include "policy/policy_manager.h"
#include "policy/rules_manager.h"
#include "runtime/async.h"
#include "runtime/hash.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fl {
namespace {

using std::chrono::seconds;

// Answers per path, so the two loops can share one backend; can also refuse the session.
class PathBackend : public test_support::ScriptedConfigurationBackend {
public:
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override {
        calls.push_back({url, method, body});
        if (unauthorized) throw APIError(APIError::unauthorized);
        if (failure) throw std::runtime_error(*failure);
        for (const auto& [suffix, answer] : answers) {
            if (url.ends_with(suffix)) co_return answer;
        }
        co_return std::string("[]");
    }
    std::size_t callsTo(std::string_view suffix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.url.ends_with(suffix) ? 1 : 0;
        return n;
    }
    std::map<std::string, std::string> answers;
    bool unauthorized = false;
};

std::string rulesJson(const std::string& name, const std::string& regex) {
    return nlohmann::json::array({{{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"displayName", name}, {"regex", regex}}})
        .dump();
}
std::string allowJson(const std::vector<std::string>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& v : values) array.push_back({{"id", Uuid::random().toString()}, {"value", v}, {"type", "EXACT"}});
    return array.dump();
}

struct SyncWorld {
    // Cancelled loops end on the executor's next turn; they get it before the world goes.
    ~SyncWorld() {
        rules.stop();
        allowList.stop();
        main.runUntilIdle();
    }

    VirtualExecutor main;
    PathBackend backend;
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    RulesManager rules{backend, main, telemetry, console};
    AllowListManager allowList{backend, main, console};
};

TEST(SyncLoops, EachPullsAtOnceThenEveryThirtySecondsUntilStoppedAndAgainAfterARestart) {
    SyncWorld w;
    w.rules.start();
    w.allowList.start();
    w.rules.start();  // a second start adds no loop
    w.allowList.start();
    EXPECT_EQ(w.console.count("🛡️ [Rules] Starting In-Memory Sync Loop (Every 30s)"), 1u);
    EXPECT_EQ(w.console.count("🛡️ [AllowList] Starting Sync Loop"), 1u);
    w.main.runUntilIdle();
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 1u);
    EXPECT_EQ(w.backend.callsTo("/allowlist"), 1u);

    w.main.advance(seconds(29));
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 1u);
    w.main.advance(seconds(1));
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 2u);
    EXPECT_EQ(w.backend.callsTo("/allowlist"), 2u);
    w.main.advance(seconds(90));
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 5u);
    EXPECT_EQ(w.backend.callsTo("/allowlist"), 5u);
    for (const auto& call : w.backend.calls) EXPECT_EQ(call.method, "GET");

    w.rules.stop();
    w.allowList.stop();
    EXPECT_FALSE(w.rules.isSyncing());
    w.main.advance(seconds(300));
    EXPECT_EQ(w.backend.calls.size(), 10u);

    w.rules.start();
    w.main.runUntilIdle();
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 6u);
    w.main.advance(seconds(30));
    EXPECT_EQ(w.backend.callsTo("/secret-rules"), 7u);
    EXPECT_EQ(w.backend.callsTo("/allowlist"), 5u);
}

TEST(SyncLoops, ARuleSetOnTheServerReachesTheScanWithinOneLoopAndFailuresKeepIt) {
    SyncWorld w;
    w.rules.start();
    w.main.runUntilIdle();
    EXPECT_TRUE(w.rules.scan("token ACME-123456").empty());

    w.backend.answers["/secret-rules"] = rulesJson("API_KEY", "ACME-[0-9]{6}");
    w.main.advance(seconds(30));
    const auto found = w.rules.scan("token ACME-123456");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].label, "API_KEY");
    EXPECT_EQ(found[0].text, "ACME-123456");
    EXPECT_TRUE(w.console.contains("✅ [Rules] Synced 1 rules from server."));

    w.backend.failure = "connection refused";
    w.main.advance(seconds(30));
    EXPECT_TRUE(w.console.contains("❌ [Rules] Sync failed: connection refused"));
    w.backend.failure.reset();
    w.backend.unauthorized = true;
    w.main.advance(seconds(30));
    EXPECT_TRUE(w.console.contains("❌ [Rules] Sync stopped: Unauthorized."));
    w.backend.unauthorized = false;
    w.backend.answers["/secret-rules"] = "{\"not\": \"a list\"}";
    w.main.advance(seconds(30));
    EXPECT_EQ(w.rules.scan("ACME-654321").size(), 1u);
    EXPECT_TRUE(w.rules.isSyncing());
}

TEST(SyncLoops, AllowListEntriesArriveWithinOneLoopAndABadAnswerChangesNothing) {
    SyncWorld w;
    const std::string local = sha256Hex("local");
    w.allowList.add(local);
    w.allowList.start();
    w.main.runUntilIdle();
    w.backend.answers["/allowlist"] = allowJson({sha256Hex("server value")});
    w.main.advance(seconds(30));
    EXPECT_TRUE(w.allowList.isAllowed(sha256Hex("server value")));
    EXPECT_TRUE(w.allowList.isAllowed(local));

    w.backend.answers["/allowlist"] =
        R"([{"id":"0190A2B4-0000-7000-8000-000000000002","value":"x","type":"PREFIX"}])";
    w.main.advance(seconds(30));
    EXPECT_EQ(w.allowList.allowedHashes().size(), 2u);
    EXPECT_EQ(w.console.linesStartingWith("❌ [AllowList] Sync failed: ").size(), 1u);
}

TEST(SyncLoops, AStopDuringAPullLeavesNoLoopAndNoLateUpdate) {
    SyncWorld w;
    w.backend.answers["/secret-rules"] = rulesJson("API_KEY", "K-[0-9]+");
    w.rules.start();
    w.rules.stop();  // before the first pull ran
    w.main.advance(seconds(120));
    EXPECT_TRUE(w.backend.calls.empty());
    EXPECT_TRUE(w.rules.rules().empty());
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// A backend that keeps a version of the rules and answers "not modified" to a question that
// names it.
class VersionedBackend : public test_support::ScriptedConfigurationBackend {
public:
    Task<ConditionalAnswer> requestIfChanged(std::string url, std::optional<std::string> heldVersion) override {
        asked.push_back(heldVersion);
        calls.push_back({std::move(url), "GET", std::nullopt});
        if (failure) throw std::runtime_error(*failure);
        if (version && heldVersion == version) co_return ConditionalAnswer{std::nullopt, version};
        co_return ConditionalAnswer{answer, version};
    }
    std::optional<std::string> version;
    std::vector<std::optional<std::string>> asked;
};

TEST(SyncLoops, RulesAreAskedForWithTheirVersionAndOnlyAChangedSetIsCompiled) {
    VirtualExecutor main;
    VersionedBackend backend;
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    RulesManager rules{backend, main, telemetry, console};
    const std::string synced = "✅ [Rules] Synced 1 rules from server.";

    backend.answer = rulesJson("API_KEY", "ACME-[0-9]{6}");
    backend.version = "\"r1\"";
    rules.start();
    main.runUntilIdle();
    ASSERT_EQ(rules.scan("ACME-123456").size(), 1u);
    EXPECT_EQ(console.count(synced), 1u);
    EXPECT_EQ(backend.asked.back(), std::nullopt) << "the first question names no version";

    // Unchanged: each period asks with the version and is answered 304; nothing is compiled.
    main.advance(seconds(90));
    ASSERT_EQ(backend.asked.size(), 4u);
    for (std::size_t i = 1; i < backend.asked.size(); ++i) EXPECT_EQ(backend.asked[i], "\"r1\"");
    EXPECT_EQ(console.count(synced), 1u);

    // An edit on the server reaches the scan within one period.
    backend.answer = rulesJson("PASSWORD", "hunter[0-9]");
    backend.version = "\"r2\"";
    main.advance(seconds(30));
    EXPECT_TRUE(rules.scan("ACME-123456").empty());
    ASSERT_EQ(rules.scan("hunter2").size(), 1u);
    EXPECT_EQ(rules.scan("hunter2")[0].label, "PASSWORD");
    EXPECT_EQ(console.count(synced), 2u);

    // Without versions the same bytes are recognised: no decode, no compile, no line.
    backend.version.reset();
    main.advance(seconds(60));
    EXPECT_EQ(console.count(synced), 2u);

    // Rules set locally are not what the server holds: its next answer is applied again.
    rules.update({});
    EXPECT_TRUE(rules.scan("hunter2").empty());
    main.advance(seconds(30));
    EXPECT_EQ(rules.scan("hunter2").size(), 1u);
    EXPECT_EQ(console.count(synced), 3u);

    // A failure keeps the rules in force.
    backend.failure = "connection refused";
    main.advance(seconds(30));
    EXPECT_EQ(rules.scan("hunter2").size(), 1u);
    rules.stop();
    main.runUntilIdle();
}

// The allow-list loop asks the way the rules loop does: an unchanged list costs a 304 and no merge,
// an entry the administrator added is allowed within one period.
TEST(SyncLoops, TheAllowListIsAskedForWithItsVersionAndOnlyAChangedListIsMerged) {
    VirtualExecutor main;
    VersionedBackend backend;
    CapturingConsole console;
    AllowListManager allowList{backend, main, console};
    const std::string merged = "✅ [AllowList] Updated: ";

    backend.answer = allowJson({sha256Hex("first")});
    backend.version = "\"a1\"";
    allowList.start();
    main.runUntilIdle();
    EXPECT_TRUE(allowList.isAllowed(sha256Hex("first")));
    ASSERT_EQ(backend.asked.size(), 1u);
    EXPECT_EQ(backend.asked[0], std::nullopt) << "the first question names no version";
    EXPECT_EQ(console.linesStartingWith(merged).size(), 1u);

    main.advance(seconds(90));
    ASSERT_EQ(backend.asked.size(), 4u);
    for (std::size_t i = 1; i < backend.asked.size(); ++i) EXPECT_EQ(backend.asked[i], "\"a1\"");
    EXPECT_EQ(console.linesStartingWith(merged).size(), 1u) << "a 304 merges nothing";

    backend.answer = allowJson({sha256Hex("first"), sha256Hex("second")});
    backend.version = "\"a2\"";
    main.advance(seconds(30));
    EXPECT_TRUE(allowList.isAllowed(sha256Hex("second")));
    EXPECT_EQ(console.linesStartingWith(merged).size(), 2u);
    EXPECT_EQ(backend.asked.back(), "\"a1\"");
    main.advance(seconds(30));
    EXPECT_EQ(backend.asked.back(), "\"a2\"") << "the next question names the new version";

    // A backend without versions: the same bytes are not merged again.
    backend.version.reset();
    main.advance(seconds(60));
    EXPECT_EQ(console.linesStartingWith(merged).size(), 2u);

    // A failure keeps what is allowed, and the next answer is used again.
    backend.failure = "connection refused";
    main.advance(seconds(30));
    EXPECT_TRUE(allowList.isAllowed(sha256Hex("second")));
    EXPECT_EQ(console.linesStartingWith("❌ [AllowList] Sync failed: ").size(), 1u);
    backend.failure.reset();
    backend.answer = allowJson({sha256Hex("third")});
    main.advance(seconds(30));
    EXPECT_TRUE(allowList.isAllowed(sha256Hex("third")));
    allowList.stop();
    main.runUntilIdle();
}

// The policies the administrator sets per app group: asked for with their version every period,
// applied to the evaluation when changed, the built-in policy again when the server sets none.
TEST(SyncLoops, PoliciesFromTheServerAreAppliedWithinOnePeriodAndAnEmptyListBringsBackTheBuiltInOne) {
    VirtualExecutor main;
    VersionedBackend backend;
    CapturingConsole console;
    TargetManager targets(console);
    PolicyManager manager(targets, console);
    PoliciesService policies{backend, manager, main, console};
    auto serverPolicy = [](const std::string& action) {
        return nlohmann::json::array(
                   {{{"id", "organisation"}, {"name", "Organisation policy"}, {"description", ""}, {"isActive", true},
                     {"isTemplate", false}, {"targetGroups", {"chat"}}, {"version", 1},
                     {"rules",
                      {{{"id", "chat-API_KEY-1"}, {"name", "n"}, {"severity", "High"}, {"action", action},
                        {"conditions",
                         {{{"conditions",
                            {{{"type", "SensitiveDataType"}, {"operator", "Equals"}, {"value", "API_KEY"}},
                             {{"type", "AppName"}, {"operator", "Equals"}, {"value", "chat"}}}}}}}}}}}})
            .dump();
    };
    auto actionInChat = [&]() -> std::string {
        const auto v = manager.evaluateInGroup("chat", std::string("API_KEY"), std::string("text"));
        return v ? std::string(rawValue(v->rule.action)) + "@" + v->policyId : "none";
    };
    const std::string synced = "✅ [Policies] Synced ";

    // Before any answer the built-in policy is in force.
    EXPECT_EQ(policies.policiesInForce(), std::vector<PolicyEntity>{PoliciesService::createDefaultPolicy()});

    backend.answer = serverPolicy("Warn");
    backend.version = "\"p1\"";
    policies.startScheduler();
    policies.startScheduler();  // a second start adds no loop
    main.runUntilIdle();
    EXPECT_EQ(actionInChat(), "Warn@organisation");
    ASSERT_EQ(policies.policiesInForce().size(), 1u);
    EXPECT_EQ(policies.policiesInForce()[0].id, "organisation");
    ASSERT_EQ(backend.asked.size(), 1u);
    EXPECT_EQ(backend.asked[0], std::nullopt);

    main.advance(seconds(90));
    ASSERT_EQ(backend.asked.size(), 4u);
    for (std::size_t i = 1; i < backend.asked.size(); ++i) EXPECT_EQ(backend.asked[i], "\"p1\"");
    EXPECT_EQ(console.linesStartingWith(synced).size(), 1u) << "a 304 applies nothing";

    backend.answer = serverPolicy("Audit");
    backend.version = "\"p2\"";
    main.advance(seconds(30));
    EXPECT_EQ(actionInChat(), "Audit@organisation");

    // An answer the agent cannot read keeps what is in force.
    backend.answer = serverPolicy("Delete");
    backend.version = "\"p3\"";
    main.advance(seconds(30));
    EXPECT_EQ(actionInChat(), "Audit@organisation");
    EXPECT_EQ(console.linesStartingWith("❌ [Policies] Sync failed: ").size(), 1u);

    // The server sets none: the built-in policy again.
    backend.answer = "[]";
    backend.version = "\"p4\"";
    main.advance(seconds(30));
    EXPECT_EQ(actionInChat(), "BlockRemediate@001");
    EXPECT_EQ(policies.policiesInForce(), std::vector<PolicyEntity>{PoliciesService::createDefaultPolicy()});

    // Stopped: nothing more is asked.
    policies.invalidateScheduler();
    const auto asked = backend.asked.size();
    main.advance(seconds(300));
    EXPECT_EQ(backend.asked.size(), asked);
    main.runUntilIdle();
}

}  // namespace
}  // namespace fl
