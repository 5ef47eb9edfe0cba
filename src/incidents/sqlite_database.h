#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared statements, errors as
// exceptions carrying SQLite's code and message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace fl {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1.
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::span<const std::uint8_t> bytes);
    void bindInt(int index, std::int64_t value);
    void bindNull(int index);

    // True while a row is available.
    bool step();
    void reset();

    bool isNull(int column) const;
    std::string columnText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;
    std::int64_t columnInt(int column) const;
    // Column index by name, for SELECT * readers.
    int columnIndex(std::string_view name) const;

private:
    void check(int rc) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDatabase {
public:
    // Opens or creates the file.
    explicit SqliteDatabase(const std::filesystem::path& file);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql);
    // Number of rows the last statement changed.
    int changes() const;

    // Runs fn inside BEGIN IMMEDIATE ... COMMIT, rolling back when it throws.
    template <typename F>
    void transaction(F&& fn) {
        execute("BEGIN IMMEDIATE");
        try {
            fn();
        } catch (...) {
            try {
                execute("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
        execute("COMMIT");
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace fl
