#pragma once

// A thin RAII layer over SQLite: one connection, prepared statements only, explicit transactions.
// Every statement binds its values; no SQL text is ever built from outside input.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace fl::server {

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(std::string message, int code) : std::runtime_error(std::move(message)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binding is 1-based like SQLite's; the chained form keeps call sites short.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bindBlob(int index, const void* data, std::size_t size);
    Statement& bindNull(int index);
    Statement& bind(int index, const std::optional<std::string>& text);

    // True while a row is available; false when done. Throws on error.
    bool step();
    void reset();

    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t integer(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool isNull(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    // Opens or creates the file (":memory:" for tests). Throws DatabaseError.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() { return db_; }
    // Fixed statements only (schema, pragmas).
    void exec(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t lastInsertRowid() const;

    // Runs fn inside BEGIN IMMEDIATE ... COMMIT on this connection, serialised with every other use
    // of the connection; rolls back and rethrows on an exception. COMMIT returns only once the
    // write is durable, so callers may acknowledge afterwards.
    template <typename Fn>
    auto transaction(Fn&& fn) -> decltype(fn(*this)) {
        std::lock_guard lock(mutex_);
        exec("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(fn(*this))>) {
                fn(*this);
                exec("COMMIT");
            } else {
                auto result = fn(*this);
                exec("COMMIT");
                return result;
            }
        } catch (...) {
            try {
                exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }

    // Reads without a write lock (still serialised on the connection).
    template <typename Fn>
    auto read(Fn&& fn) -> decltype(fn(*this)) {
        std::lock_guard lock(mutex_);
        return fn(*this);
    }

private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
};

// Applies the named migrations in order, each once per database file; applied names are recorded
// in the table "schema_migrations".
struct Migration {
    std::string id;
    std::function<void(Database&)> apply;
};
void runMigrations(Database& db, const std::vector<Migration>& migrations);
std::vector<std::string> appliedMigrations(Database& db);

}  // namespace fl::server
