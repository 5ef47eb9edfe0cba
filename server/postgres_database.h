#pragma once

// The shared store: a PostgreSQL server, reached through libpq with a pool of connections (one per
// request thread at most). A connection the server dropped is replaced on its next use, so the
// process serves again as soon as the database is back. Several processes may share one database:
// migrations run under an advisory lock and serialize() takes a transaction-scoped advisory lock.

#include "server/database.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::server {

class PgConnection;

// What a connection string holds, without its password.
struct PostgresTarget {
    std::string host;
    std::string port;
    std::string database;
    std::string user;
    bool hasPassword = false;
};
// Parses "postgresql://..." or "host=... dbname=..."; nullopt with `error` set when it is not one.
std::optional<PostgresTarget> parsePostgresUrl(const std::string& url, std::string& error);
bool isPostgresUrl(std::string_view text);

class PostgresDatabase : public Database {
public:
    // Connects once to check the address and credentials; throws DatabaseUnavailable when it cannot.
    // `password` (from a file or the environment) overrides nothing the URL does not already name.
    PostgresDatabase(std::string url, std::optional<std::string> password, std::size_t maxConnections);
    ~PostgresDatabase() override;

    Dialect dialect() const override { return Dialect::postgres; }
    std::string describe() const override { return description_; }
    void withConnection(const std::function<void(Connection&)>& fn) override;
    void ping() override;
    void lockSchema(Connection& c) override;
    void unlockSchema(Connection& c) override;

protected:
    void runTransaction(const std::function<void(Connection&)>& body) override;
    void runRead(const std::function<void(Connection&)>& body) override;

private:
    struct Lease;
    Lease acquire();
    void release(std::unique_ptr<PgConnection> connection, bool reuse);
    std::unique_ptr<PgConnection> connect();
    // Runs fn on a pooled connection; a connection that turns out to be dead before fn could do
    // anything (its server restarted since it was last used) is replaced once.
    void withRetry(const std::function<void(PgConnection&)>& fn, bool transaction);

    std::string url_;
    std::optional<std::string> password_;
    std::string description_;
    std::size_t maxConnections_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0;
};

}  // namespace fl::server
