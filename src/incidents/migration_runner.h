#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fl {

class SqliteDatabase;

struct Migration {
    std::string identifier;
    std::function<void(SqliteDatabase&)> apply;
};

// Applies migrations in order, each once per database file: applied identifiers are recorded in
// the table "schema_migrations" inside the same database, in the same transaction as the change.
class MigrationRunner {
public:
    static constexpr const char* TABLE_NAME = "schema_migrations";

    void add(Migration migration);
    // Throws the first failure; migrations applied before it stay applied.
    void run(SqliteDatabase& db) const;
    static std::vector<std::string> appliedIdentifiers(SqliteDatabase& db);

private:
    std::vector<Migration> migrations_;
};

}  // namespace fl
