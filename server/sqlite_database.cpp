/*
 * Implements the Database interface on one SQLite connection guarded by a recursive mutex.
 * Transactions, reads and pings all lock it, so threads take turns, and code running under the
 * lock may lock it again on the same thread. SqliteConnection runs plain SQL and transaction
 * control on that handle, and its prepare returns a SqliteStatement backend. Failures to open,
 * prepare, bind, step or exec throw DatabaseError with SQLite's extended error code.
 */
#include "server/sqlite_database.h"

#include <sqlite3.h>

namespace fl::server {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw DatabaseError(std::string(what) + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

class SqliteStatement : public StatementBackend {
public:
    SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            fail(db_, "prepare");
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    void bindText(int index, std::string_view text) override {
        // SQLITE_TRANSIENT has SQLite copy the text, so the view only needs to live through this
        // call.
        if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            fail(db_, "bind");
    }
    void bindInteger(int index, std::int64_t value) override {
        if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
    }
    void bindNull(int index) override {
        if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
    }
    // A row gives true and completion gives false; any other code, such as a busy or constraint
    // error, throws.
    bool step() override {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    void reset() override {
        // Clearing bindings as well as resetting means a reused statement starts with every
        // parameter NULL, not the previous row's values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string text(int column) const override {
        // A NULL column reads as an empty string; isNull tells the two apart.
        const auto* p = sqlite3_column_text(stmt_, column);
        const int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

class SqliteConnection : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    Dialect dialect() const override { return Dialect::sqlite; }
    void exec(std::string_view sql) override {
        // Copied to get the terminating NUL that sqlite3_exec needs.
        std::string s(sql);
        char* error = nullptr;
        if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw DatabaseError(message, sqlite3_extended_errcode(db_));
        }
    }
    // Counts rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const override { return sqlite3_changes64(db_); }
    void serialize(std::int64_t) override {}  // BEGIN IMMEDIATE already admits one writer at a time
    std::unique_ptr<StatementBackend> prepare(std::string_view sql) override {
        return std::make_unique<SqliteStatement>(db_, sql);
    }
    // IMMEDIATE takes the write lock at BEGIN, so a writer in another process waits on the busy
    // timeout instead of failing at its first write.
    void begin() override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void rollback() override { exec("ROLLBACK"); }

private:
    sqlite3* db_;
};

SqliteDatabase::SqliteDatabase(const std::string& path) : path_(path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DatabaseError("open " + path + ": " + message, SQLITE_CANTOPEN);
    }
    connection_ = std::make_unique<SqliteConnection>(db);
    // Waits up to 5000 ms for a lock held by another process before a statement reports busy.
    sqlite3_busy_timeout(db, 5000);
    connection_->exec("PRAGMA foreign_keys = ON");
    if (path != ":memory:") {
        // WAL lets the admin commands read while the server writes; FULL makes every COMMIT durable
        // before the server answers.
        connection_->exec("PRAGMA journal_mode = WAL");
        connection_->exec("PRAGMA synchronous = FULL");
    }
    db_ = db;
}

SqliteDatabase::~SqliteDatabase() {
    // The connection object does not close the handle, so it is destroyed first and the handle is
    // closed last.
    connection_.reset();
    sqlite3_close(db_);
}

void SqliteDatabase::withConnection(const std::function<void(Connection&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(*connection_);
}

void SqliteDatabase::ping() {
    std::lock_guard lock(mutex_);
    Statement s(*connection_, "SELECT 1");
    s.step();
}

void SqliteDatabase::runTransaction(const std::function<void(Connection&)>& body) {
    std::lock_guard lock(mutex_);
    connection_->begin();
    try {
        body(*connection_);
        connection_->commit();
    } catch (...) {
        try {
            connection_->rollback();
        } catch (...) {
        }
        throw;
    }
}

void SqliteDatabase::runRead(const std::function<void(Connection&)>& body) {
    std::lock_guard lock(mutex_);
    body(*connection_);
}

}  // namespace fl::server
