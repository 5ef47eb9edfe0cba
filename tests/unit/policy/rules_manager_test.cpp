#include "recording_telemetry_reporter.h"
#include "policy/rules_manager.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

#include <optional>

namespace fl {
namespace {

SecretRule rule(std::string name, std::string regex) {
    return SecretRule{Uuid::random(), std::move(name), std::move(regex)};
}

struct RulesWorld {
    VirtualExecutor executor;
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    std::optional<RulesManager> rules{std::in_place, executor, telemetry, console};
};

TEST(RulesManagerUpdate, AnInvalidPatternDisablesOnlyItsRuleAndTheBatchMessageNamesIt) {
    RulesWorld w;
    w.rules->update({rule("AWS Key", "AKIA[0-9A-Z]{16}"), rule("Broken", "ghp_[A-Z"),
                     rule("Ticket Secret", R"(secret-\d+)"), rule("Also Broken", "(abc")});

    // The per-rule warning is immediate; the batch outcome waits for the executor's next turn.
    EXPECT_TRUE(w.console.contains("⚠️ [Rules] Regex error for Broken"));
    EXPECT_TRUE(w.console.contains("⚠️ [Rules] Regex error for Also Broken"));
    EXPECT_TRUE(w.console.linesStartingWith("❌ [Rules]").empty());
    EXPECT_TRUE(w.telemetry.reports().empty());

    w.executor.runUntilIdle();
    const std::string message =
        "Failed to compile 2 rules: [Broken (U_REGEX_MISSING_CLOSE_BRACKET at offset 8), "
        "Also Broken (U_REGEX_MISMATCHED_PAREN at offset 4)]";
    EXPECT_TRUE(w.console.contains("❌ [Rules] " + message));
    EXPECT_EQ(w.telemetry.reports(),
              (std::vector<RecordingTelemetryReporter::Report>{{message, "Rules_Compile_Batch"}}));
    EXPECT_FALSE(w.telemetry.wasCleared("Rules_Compile_Batch"));
    EXPECT_TRUE(w.console.linesStartingWith("✅ [Rules]").empty());

    const auto found = w.rules->scan("key AKIAABCDEFGHIJKLMNOP and secret-42, ghp_ABC (abc");
    EXPECT_EQ(found, (std::vector<Entity>{{"AWS Key", "AKIAABCDEFGHIJKLMNOP", 4, 24},
                                          {"Ticket Secret", "secret-42", 29, 38}}));
}

TEST(RulesManagerUpdate, ACleanBatchClearsTheThrottleAndCountsTheRules) {
    RulesWorld w;
    w.rules->update({rule("A", "a+"), rule("B", "b+")});
    w.executor.runUntilIdle();
    EXPECT_EQ(w.console.lines(), (std::vector<std::string>{"✅ [Rules] All 2 rules compiled successfully."}));
    EXPECT_TRUE(w.telemetry.wasCleared("Rules_Compile_Batch"));
    EXPECT_TRUE(w.telemetry.reports().empty());
}

TEST(RulesManagerUpdate, AReleasedManagerPrintsNoLateBatchMessage) {
    RulesWorld w;
    w.rules->update({rule("Broken", "(")});
    w.rules.reset();
    w.executor.runUntilIdle();
    EXPECT_TRUE(w.console.linesStartingWith("❌ [Rules]").empty());
    EXPECT_TRUE(w.telemetry.reports().empty());
}

TEST(RulesManagerUpdate, ANewListReplacesTheOldRulesAndTheirCompiledPatterns) {
    RulesWorld w;
    const auto old = rule("Old", "old-[0-9]+");
    w.rules->update({old});
    ASSERT_EQ(w.rules->scan("old-1").size(), 1u);

    w.rules->update({rule("New", "new-[0-9]+")});
    EXPECT_FALSE(w.rules->isCompiled(old.id));
    EXPECT_EQ(w.rules->scan("old-1 new-2"), (std::vector<Entity>{{"New", "new-2", 6, 11}}));

    w.rules->update({});
    EXPECT_TRUE(w.rules->scan("old-1 new-2").empty());
    w.executor.runUntilIdle();
    EXPECT_TRUE(w.console.contains("✅ [Rules] All 0 rules compiled successfully."));
}

TEST(RulesManagerScan, OverlappingRulesBothReportFirstRuleFirstThenMatchOrder) {
    RulesWorld w;
    w.rules->update({rule("Stripe Key", "sk_live_[a-z0-9]+"), rule("Long Token", "[a-z0-9_]{12,}")});
    const auto found = w.rules->scan("sk_live_abc123def and sk_live_zzz999yyy");
    EXPECT_EQ(found, (std::vector<Entity>{{"Stripe Key", "sk_live_abc123def", 0, 17},
                                          {"Stripe Key", "sk_live_zzz999yyy", 22, 39},
                                          {"Long Token", "sk_live_abc123def", 0, 17},
                                          {"Long Token", "sk_live_zzz999yyy", 22, 39}}));
}

TEST(RulesManagerScan, OffsetsCountUtf16CodeUnitsAfterCharactersOutsideTheBasicPlane) {
    RulesWorld w;
    w.rules->update({rule("Token", "tok_[A-Z0-9]{6}")});
    // U+1F600 is two UTF-16 code units (four UTF-8 bytes); "é" is one unit (two bytes).
    const auto found = w.rules->scan("😀é tok_ABC123 🔑🔑tok_XYZ789");
    EXPECT_EQ(found, (std::vector<Entity>{{"Token", "tok_ABC123", 4, 14}, {"Token", "tok_XYZ789", 19, 29}}));
}

TEST(RulesManagerScan, PatternsCompileWithoutOptions) {
    struct Case {
        const char* name;
        const char* regex;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"matching is case-sensitive", "secret", "SECRET", false},
        {"dot does not match a line end", "a.c", "a\nc", false},
        {"dot matches other characters", "a.c", "abc", true},
        {"^ and $ anchor the whole text, not its lines", "^abc$", "x\nabc\ny", false},
        {"^ and $ hold on the whole text", "^abc$", "abc", true},
        {"comments and blanks in a pattern are literal", "a b", "ab", false},
    };
    for (const auto& c : cases) {
        RulesWorld w;
        w.rules->update({rule("R", c.regex)});
        EXPECT_EQ(!w.rules->scan(c.text).empty(), c.matches) << c.name;
    }
}

// A pattern that backtracks without end on this text would hold the main thread for hours.
TEST(RulesManagerScan, ARuleThatRunsOutOfTimeIsSkippedAndTheOthersStillMatch) {
    RulesWorld w;
    w.rules->update({rule("Runaway", "(a+)+$"), rule("Token", "tok_[A-Z0-9]{6}")});
    const auto found = w.rules->scan(std::string(64, 'a') + "! tok_ABC123");
    EXPECT_EQ(found, (std::vector<Entity>{{"Token", "tok_ABC123", 66, 76}}));
    EXPECT_TRUE(w.console.contains("\u26A0\uFE0F [Rules] Rule Runaway ran out of time and was skipped."));
}

TEST(RulesManagerScan, NoRulesNoEntities) {
    RulesWorld w;
    EXPECT_TRUE(w.rules->scan("anything at all").empty());
}

TEST(SecretRuleCoding, DecodesTheRuleListAndRefusesAFaultyOne) {
    const auto rules = decodeSecretRules(
        R"([{"id":"0b0e5f0c-6a3e-4c1d-9b5a-2f1e0d3c4b5a","displayName":"AWS Key","regex":"AKIA[0-9A-Z]{16}"}])");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id.toString(), "0B0E5F0C-6A3E-4C1D-9B5A-2F1E0D3C4B5A");
    EXPECT_EQ(rules[0].displayName, "AWS Key");
    EXPECT_EQ(rules[0].regex, "AKIA[0-9A-Z]{16}");
    EXPECT_EQ(decodeSecretRules(nlohmann::json(rules).dump()), rules);

    const char* faulty[] = {
        R"([{"id":"0b0e5f0c-6a3e-4c1d-9b5a-2f1e0d3c4b5a","displayName":"AWS Key"}])",
        R"([{"id":"not-a-uuid","displayName":"AWS Key","regex":"x"}])",
        R"([{"id":"0b0e5f0c-6a3e-4c1d-9b5a-2f1e0d3c4b5a","displayName":7,"regex":"x"}])",
        R"({"id":"0b0e5f0c-6a3e-4c1d-9b5a-2f1e0d3c4b5a","displayName":"AWS Key","regex":"x"})",
        "[",
    };
    for (const char* body : faulty) EXPECT_THROW(decodeSecretRules(body), nlohmann::json::exception) << body;
}

TEST(EntityCoding, EveryKeyIsRequiredWithItsKind) {
    const Entity e{"API_KEY", "sk_1", 3, 7};
    EXPECT_EQ(nlohmann::json(e).get<Entity>(), e);
    EXPECT_EQ(nlohmann::json(e), nlohmann::json::parse(R"({"label":"API_KEY","text":"sk_1","start":3,"end":7})"));
    const char* faulty[] = {
        R"({"label":"API_KEY","text":"sk_1","start":3})",
        R"({"label":"API_KEY","text":"sk_1","start":"3","end":7})",
        R"({"label":"API_KEY","text":"sk_1","start":3.5,"end":7})",
        R"({"label":null,"text":"sk_1","start":3,"end":7})",
    };
    for (const char* body : faulty) {
        EXPECT_THROW(nlohmann::json::parse(body).get<Entity>(), nlohmann::json::exception) << body;
    }
}

}  // namespace
}  // namespace fl
