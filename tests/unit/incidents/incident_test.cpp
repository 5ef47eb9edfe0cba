#include "incidents/incident.h"
#include "incidents/recent_incident_manager.h"
#include "runtime/console.h"
#include "runtime/time_format.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fl {
namespace {

Incident sampleIncident() {
    Incident incident;
    incident.id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    incident.appName = "Slack";
    incident.actionTaken = IncidentAction::block;
    incident.timestamp = *parseIso8601("2025-01-31T09:15:00Z");
    incident.snippetHash = makeSnippetHash("my secret");
    incident.metadata = makeIncidentMetadata({"API_KEY"});
    return incident;
}

TEST(IncidentAction, RawValuesAreTheTextsShownAndUploaded) {
    const std::pair<IncidentAction, std::string_view> table[] = {
        {IncidentAction::redact, "Redacted submission"},
        {IncidentAction::block, "Blocked submission"},
        {IncidentAction::securely, "Secure share submission"},
        {IncidentAction::ignore, "Ignored submission"},
        {IncidentAction::failedRemedy, "Failed remedy, submission held"},
    };
    for (const auto& [action, raw] : table) {
        EXPECT_EQ(rawValue(action), raw);
        EXPECT_EQ(incidentActionFromRaw(raw), action);
    }
    EXPECT_EQ(incidentActionFromRaw("redacted submission"), std::nullopt);
    // Rows an earlier version stored still read back as the secure-link remedy.
    EXPECT_EQ(incidentActionFromRaw("Warn submission"), IncidentAction::securely);
}

TEST(IncidentMetadata, EntityTypesAreDistinctSortedAndJoinedWithCommaBlank) {
    const std::pair<std::vector<std::string>, std::string> table[] = {
        {{"PASSWORD", "API_KEY", "PASSWORD"}, "API_KEY, PASSWORD"},
        {{"API_KEY", "PASSWORD", "API_KEY"}, "API_KEY, PASSWORD"},
        {{"EMAIL"}, "EMAIL"},
        {{}, ""},
    };
    for (const auto& [labels, expected] : table) {
        const auto doc = nlohmann::json::parse(makeIncidentMetadata(labels));
        EXPECT_EQ(doc, (nlohmann::json{{"entity_types", expected}})) << expected;
    }
}

TEST(IncidentMetadata, UnserialisableLabelsGiveAnEmptyDocument) {
    EXPECT_EQ(makeIncidentMetadata({"bad\xff"}), "{}");
}

TEST(IncidentMetadata, ReadingBackGivesOneElementNoneOrAParseErrorLine) {
    CapturingConsole console;
    Incident incident = sampleIncident();

    incident.metadata = makeIncidentMetadata({"PASSWORD", "API_KEY"});
    EXPECT_EQ(entityTypes(incident, console), (std::vector<std::string>{"API_KEY, PASSWORD"}));

    incident.metadata = "{}";
    EXPECT_TRUE(entityTypes(incident, console).empty());
    EXPECT_TRUE(console.lines().empty());

    incident.metadata = "{not json";
    EXPECT_TRUE(entityTypes(incident, console).empty());
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_TRUE(console.lines()[0].starts_with("❌ Metadata parse error: ")) << console.lines()[0];
}

TEST(IncidentSnippetHash, IsLowerHexSha256OfTheWholeText) {
    EXPECT_EQ(makeSnippetHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(makeSnippetHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IncidentJson, UsesUpperCaseIdRawActionIsoDateAndOmitsAbsentRule) {
    Incident incident = sampleIncident();
    const auto json = toJson(incident);
    auto expected = nlohmann::json::parse(R"({
        "id": "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
        "appName": "Slack",
        "actionTaken": "Blocked submission",
        "timestamp": "2025-01-31T09:15:00Z",
        "metadata": "{\"entity_types\":\"API_KEY\"}",
        "synced": false
    })");
    expected["snippetHash"] = makeSnippetHash("my secret");
    EXPECT_EQ(json, expected);
    EXPECT_FALSE(json.contains("ruleId"));

    incident.ruleId = "rule-7";
    EXPECT_EQ(toJson(incident).at("ruleId"), "rule-7");
}

TEST(IncidentJson, RoundTripsAndRefusesBadFields) {
    Incident incident = sampleIncident();
    incident.ruleId = "rule-7";
    EXPECT_EQ(incidentFromJson(toJson(incident)), incident);

    auto badAction = toJson(incident);
    badAction["actionTaken"] = "Deleted submission";
    EXPECT_THROW(incidentFromJson(badAction), std::invalid_argument);
    auto badId = toJson(incident);
    badId["id"] = "not-a-uuid";
    EXPECT_THROW(incidentFromJson(badId), std::invalid_argument);
}

TEST(RecentIncidentManager, KeepsTheTwentyNewestOldestFirstAndPublishesChanges) {
    VirtualExecutor main;
    RecentIncidentManager recent(main);
    std::vector<std::size_t> published;
    auto sub = recent.subscribe([&](const std::vector<Incident>& list) { published.push_back(list.size()); });

    const WallTime base = main.wallNow();
    for (int i = 0; i < 21; ++i) {
        Incident incident = sampleIncident();
        incident.id = makeTimeOrderedUUID(base + std::chrono::milliseconds(i));
        incident.appName = "app" + std::to_string(i);
        recent.add(incident);
    }
    main.runUntilIdle();

    const auto list = recent.incidents();
    ASSERT_EQ(list.size(), RecentIncidentManager::MAX_COUNT);
    EXPECT_EQ(list.front().appName, "app1");  // app0 was pushed out
    EXPECT_EQ(list.back().appName, "app20");
    ASSERT_EQ(published.size(), 22u);  // current value, then every add
    EXPECT_EQ(published.front(), 0u);
    EXPECT_EQ(published.back(), 20u);
}

}  // namespace
}  // namespace fl
