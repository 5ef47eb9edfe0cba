/*
 * Applies named schema changes to a SQLite database once each, recording which ran in
 * schema_migrations. run reads the recorded identifiers first, then walks the migrations in the
 * order add received them, skipping recorded ones.
 */
#include "incidents/migration_runner.h"

#include "incidents/sqlite_database.h"

#include <algorithm>

namespace fl {

void MigrationRunner::add(Migration migration) { migrations_.push_back(std::move(migration)); }

std::vector<std::string> MigrationRunner::appliedIdentifiers(SqliteDatabase& db) {
    db.execute("CREATE TABLE IF NOT EXISTS \"schema_migrations\" (\"identifier\" TEXT NOT NULL PRIMARY KEY)");
    std::vector<std::string> applied;
    auto select = db.prepare("SELECT \"identifier\" FROM \"schema_migrations\" ORDER BY rowid");
    while (select.step()) applied.push_back(select.columnText(0));
    return applied;
}

void MigrationRunner::run(SqliteDatabase& db) const {
    const auto applied = appliedIdentifiers(db);
    for (const auto& migration : migrations_) {
        if (std::find(applied.begin(), applied.end(), migration.identifier) != applied.end()) continue;
        // Change and record share one transaction, so a throw rolls back both and the migration
        // runs again on the next run.
        db.transaction([&] {
            migration.apply(db);
            auto record = db.prepare("INSERT INTO \"schema_migrations\" (\"identifier\") VALUES (?)");
            record.bindText(1, migration.identifier);
            record.step();
        });
    }
}

}  // namespace fl
