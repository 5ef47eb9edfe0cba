/*
 * Wraps a SQLite connection and its prepared statements, turning every unexpected result code into
 * SqliteError with the connection's message, or the code's generic text when there is no
 * connection. A SqliteStatement keeps the raw connection pointer only to fetch error messages and
 * finalizes its handle when destroyed; SqliteDatabase opens the file read-write, creating it if
 * missing, and closes it when destroyed.
 */
#include "incidents/sqlite_database.h"

#include <sqlite3.h>

namespace fl {

namespace {
// sqlite3_errmsg describes the connection's latest error; sqlite3_errstr only describes the code,
// used when there is no handle.
[[noreturn]] void fail(sqlite3* db, int rc) {
    throw SqliteError(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}
}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // finalize accepts a null handle, so this is harmless when prepare made no statement.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        fail(db_, rc);
    }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK) fail(db_, rc);
}

void SqliteStatement::bindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may be released right
    // after binding.
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void SqliteStatement::bindBlob(int index, std::span<const std::uint8_t> bytes) {
    check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

void SqliteStatement::bindInt(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }

void SqliteStatement::bindNull(int index) { check(sqlite3_bind_null(stmt_, index)); }

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as a constraint violation or a busy database, throws.
    fail(db_, rc);
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    // reset keeps the bindings, so they are cleared explicitly before the statement is reused.
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string SqliteStatement::columnText(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    // A NULL column gives a null pointer and an empty string, so callers use isNull to tell NULL
    // from empty text.
    const int size = sqlite3_column_bytes(stmt_, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> SqliteStatement::columnBlob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // A NULL or zero-length blob gives null data and an empty vector.
    if (!data) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

std::int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

int SqliteStatement::columnIndex(std::string_view name) const {
    const int count = sqlite3_column_count(stmt_);
    // Linear search returning the first column with that name; an absent name throws.
    for (int i = 0; i < count; ++i) {
        if (name == sqlite3_column_name(stmt_, i)) return i;
    }
    throw SqliteError(SQLITE_ERROR, "no column named " + std::string(name));
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
    const int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // open_v2 can hand back a handle even on failure; the message is taken from it before it
        // is closed.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    // Extended result codes make SqliteError::code finer-grained than the primary codes.
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

void SqliteDatabase::execute(std::string_view sql) {
    const std::string text(sql);  // sqlite3_exec wants a terminated string; runs every statement in it
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

SqliteStatement SqliteDatabase::prepare(std::string_view sql) { return SqliteStatement(db_, sql); }

int SqliteDatabase::changes() const { return sqlite3_changes(db_); }

}  // namespace fl
