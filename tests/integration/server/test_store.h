#pragma once

// Where a test's server keeps its data: SQLite in the data folder, or (FL_TEST_STORE=postgres) a
// fresh database of the shared test cluster. The same contract tests run against both.

#include <filesystem>
#include <string>
#include <vector>

namespace fl::test {

enum class StoreKind { sqlite, postgres };
StoreKind storeUnderTest();

class TestStore {
public:
    explicit TestStore(std::filesystem::path dataDir, StoreKind kind = storeUnderTest());

    StoreKind kind() const { return kind_; }
    // The server's arguments naming the store: --data-dir DIR, and --database with its password
    // file for PostgreSQL.
    std::vector<std::string> args() const;
    // Only the database's arguments, with no data folder (PostgreSQL).
    std::vector<std::string> databaseArgs() const;
    // Runs SQL as the database's owner (to make the store misbehave).
    void execute(const std::string& sql) const;

private:
    std::filesystem::path dataDir_;
    StoreKind kind_;
    std::string database_;  // PostgreSQL: its name in the cluster
};

}  // namespace fl::test
