#pragma once

// The embedded store: one SQLite file, one connection shared by every thread under a lock.
// Transactions start with BEGIN IMMEDIATE, so writers are serialised and serialize() needs nothing.

#include "server/database.h"

#include <mutex>
#include <string>

struct sqlite3;

namespace fl::server {

class SqliteConnection;

class SqliteDatabase : public Database {
public:
    // Opens or creates the file (":memory:" for tests). Throws DatabaseError.
    explicit SqliteDatabase(const std::string& path);
    ~SqliteDatabase() override;

    Dialect dialect() const override { return Dialect::sqlite; }
    std::string describe() const override { return "sqlite " + path_; }
    void withConnection(const std::function<void(Connection&)>& fn) override;
    void ping() override;

protected:
    void runTransaction(const std::function<void(Connection&)>& body) override;
    void runRead(const std::function<void(Connection&)>& body) override;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<SqliteConnection> connection_;
    std::recursive_mutex mutex_;
};

}  // namespace fl::server
