/*
 * Tests the configuration import checks against the built-in defaults. Each default application
 * must pass checkMonitoredApp unchanged and carry a unique id. A freshly migrated database must
 * serve the defaults, regexProblem must accept the agent's pattern syntax and reject patterns that
 * do not compile, and allow-list entries must come out normalised.
 */
#include "server/config_store.h"
#include "server/default_config.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

TEST(DefaultConfig, EveryBuiltInApplicationPassesTheImportChecks) {
    const auto apps = defaultMonitoredApps();
    ASSERT_GE(apps.size(), 3u);
    std::set<std::string> ids;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        FieldReader reader(apps, "");
        // The second argument is the path to this element, used to name the failing field in
        // reader.error().
        const auto checked = checkMonitoredApp(apps[i], "monitoredApps[" + std::to_string(i) + "]", reader);
        ASSERT_TRUE(checked) << reader.error();
        EXPECT_EQ(*checked, apps[i]) << "the defaults are already in canonical form";
        EXPECT_TRUE(ids.insert(apps[i]["id"].get<std::string>()).second) << "duplicate id " << apps[i]["id"];
    }
}

TEST(DefaultConfig, AFreshDatabaseServesTheDefaultsAndMigratesOnce) {
    test::StoreFixture f;
    runMigrations(*f.db, serverMigrations());
    // Every listed migration is recorded as applied on a fresh database.
    EXPECT_EQ(appliedMigrations(*f.db).size(), serverMigrations().size());
    ConfigStore store(*f.db, f.clock());
    EXPECT_EQ(store.monitoredApps(), defaultMonitoredApps());
}

TEST(RegexCheck, AcceptsTheAgentsDialectAndNamesWhatDoesNotCompile) {
    for (const std::string ok : {"AKIA[0-9A-Z]{16}", "\\p{L}+", "(?<key>sk_[a-z]+)", "(?i)password\\s*=", "^a$"})
        EXPECT_FALSE(regexProblem(ok)) << ok;
    for (const std::string bad : {"(", "[z-a]", "a{2,1}", "*a"})
        EXPECT_TRUE(regexProblem(bad)) << bad;
}

// checkAllowListEntry lower-cases the 64 hex characters of the value and upper-cases the id.
TEST(AllowListEntryCheck, FoldsUpperCaseHashesAndCanonicalisesIds) {
    const nlohmann::json entry{{"id", "0190a2b4-0000-7000-8000-00000000000a"},
                               {"value", std::string(64, 'A')},
                               {"type", "EXACT"}};
    FieldReader reader(entry, "");
    const auto checked = checkAllowListEntry(entry, "", reader);
    ASSERT_TRUE(checked) << reader.error();
    EXPECT_EQ(checked->value, std::string(64, 'a')) << "the agent compares lower-case hex";
    EXPECT_EQ(checked->id, "0190A2B4-0000-7000-8000-00000000000A");
}

}  // namespace
}  // namespace fl::server
