/*
 * Chooses where a test server keeps its data and gives the command-line arguments that name that
 * store. The choice comes from the FL_TEST_STORE environment variable. For PostgreSQL, the
 * constructor creates a fresh database in the shared cluster and keeps only its name. args and
 * databaseArgs rebuild the URL and password file from the cluster on each call. execute runs SQL
 * either through the cluster or by opening the server's SQLite file directly.
 */
#include "test_store.h"

#include "postgres_cluster.h"

#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>

namespace fl::test {

StoreKind storeUnderTest() {
    const char* kind = std::getenv("FL_TEST_STORE");
    // Only the exact value "postgres" selects PostgreSQL. Unset, empty, differently cased or any
    // other value falls back to SQLite.
    return kind && std::string_view(kind) == "postgres" ? StoreKind::postgres : StoreKind::sqlite;
}

TestStore::TestStore(std::filesystem::path dataDir, StoreKind kind) : dataDir_(std::move(dataDir)), kind_(kind) {
    if (kind_ == StoreKind::postgres) {
        const auto url = sharedPostgresCluster().createDatabase();
        // Keeps the text after the last slash, so a URL ending in "/db_7" gives "db_7". With no
        // slash, rfind gives npos, npos + 1 wraps to 0, and the whole string is kept.
        database_ = url.substr(url.rfind('/') + 1);
    }
}

std::vector<std::string> TestStore::args() const {
    std::vector<std::string> args{"--data-dir", dataDir_.string()};
    const auto database = databaseArgs();
    args.insert(args.end(), database.begin(), database.end());
    return args;
}

std::vector<std::string> TestStore::databaseArgs() const {
    if (kind_ != StoreKind::postgres) return {};
    auto& cluster = sharedPostgresCluster();
    return {"--database", cluster.url(database_), "--database-password-file", cluster.passwordFile().string()};
}

void TestStore::execute(const std::string& sql) const {
    if (kind_ == StoreKind::postgres) return sharedPostgresCluster().execute(database_, sql);
    sqlite3* handle = nullptr;
    const auto path = dataDir_ / "ferrowline-server.sqlite";
    if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    // Waits up to 5000 ms on a locked file rather than failing at once when another connection
    // holds the lock.
    sqlite3_busy_timeout(handle, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the handle is closed before any
    // throw.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    if (rc != SQLITE_OK) throw std::runtime_error("SQLite: " + message);
}

}  // namespace fl::test
