#include "incidents/migration_runner.h"
#include "incidents/sqlite_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace fl {
namespace {

namespace fs = std::filesystem;

bool hasTable(SqliteDatabase& db, const std::string& name) {
    auto q = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bindText(1, name);
    q.step();
    return q.columnInt(0) == 1;
}

TEST(MigrationRunner, AppliesEachMigrationOncePerFileAndRollsBackOneThatFails) {
    std::string pattern = (fs::temp_directory_path() / "fl-migrations-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const fs::path file = dir / "store.sqlite";
    int v1Runs = 0;
    bool v2Breaks = true;

    auto runner = [&] {
        MigrationRunner r;
        r.add({"v1", [&](SqliteDatabase& db) {
                   ++v1Runs;
                   db.execute("CREATE TABLE a (x INTEGER)");
               }});
        r.add({"v2", [&](SqliteDatabase& db) {
                   db.execute("CREATE TABLE b (y INTEGER)");
                   if (v2Breaks) throw std::runtime_error("v2 broke halfway");
               }});
        return r;
    };

    {
        SqliteDatabase db(file);
        EXPECT_THROW(runner().run(db), std::runtime_error);
        EXPECT_EQ(MigrationRunner::appliedIdentifiers(db), std::vector<std::string>{"v1"});
        EXPECT_TRUE(hasTable(db, "a"));
        EXPECT_FALSE(hasTable(db, "b"));  // the failed step left nothing behind
    }
    v2Breaks = false;
    for (int launch = 0; launch < 2; ++launch) {
        SqliteDatabase db(file);
        runner().run(db);
        EXPECT_EQ(MigrationRunner::appliedIdentifiers(db), (std::vector<std::string>{"v1", "v2"}));
        EXPECT_TRUE(hasTable(db, "b"));
    }
    EXPECT_EQ(v1Runs, 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace fl
