#pragma once

// The storage seam: the stores speak SQL through Database (a source of connections), Connection
// (one session, used by one thread at a time) and Statement. Two implementations sit behind it:
// one SQLite file (sqlite_database.h) and a PostgreSQL server (postgres_database.h).
//
// The SQL the stores write runs on both: `?` placeholders (translated for PostgreSQL), 64-bit
// integers, `ON CONFLICT ... DO NOTHING / DO UPDATE`, `RETURNING`. Every statement binds its
// values; no SQL text is ever built from outside input.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fl::server {

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(std::string message, int code) : std::runtime_error(std::move(message)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The database cannot be reached or is shutting down: nothing of the request was stored, and the
// same request may succeed once it is back.
class DatabaseUnavailable : public DatabaseError {
public:
    explicit DatabaseUnavailable(std::string message) : DatabaseError(std::move(message), 0) {}
};

enum class Dialect { sqlite, postgres };

// One prepared statement of one connection; see Statement.
class StatementBackend {
public:
    virtual ~StatementBackend() = default;
    virtual void bindText(int index, std::string_view text) = 0;
    virtual void bindInteger(int index, std::int64_t value) = 0;
    virtual void bindNull(int index) = 0;
    virtual bool step() = 0;
    virtual void reset() = 0;
    virtual std::string text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    // Fixed statements only (schema, pragmas); may hold several separated by ';'.
    virtual void exec(std::string_view sql) = 0;
    // Rows inserted, updated or deleted by the last statement that ran to completion.
    virtual std::int64_t changes() const = 0;
    // Inside a transaction: waits until no other transaction (of any process) holds `key`, then
    // holds it until this one ends. For read-check-write sequences that must not interleave.
    virtual void serialize(std::int64_t key) = 0;
    virtual std::unique_ptr<StatementBackend> prepare(std::string_view sql) = 0;

    virtual void begin() = 0;
    // Returns only once the write is durable, so callers may acknowledge afterwards.
    virtual void commit() = 0;
    virtual void rollback() = 0;
};

class Statement {
public:
    Statement(Connection& connection, std::string_view sql) : impl_(connection.prepare(sql)) {}

    // Binding is 1-based; the chained form keeps call sites short.
    Statement& bind(int index, std::string_view text) {
        impl_->bindText(index, text);
        return *this;
    }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value) {
        impl_->bindInteger(index, value);
        return *this;
    }
    Statement& bindNull(int index) {
        impl_->bindNull(index);
        return *this;
    }
    Statement& bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : bindNull(index);
    }

    // True while a row is available; false when done. Throws on error.
    bool step() { return impl_->step(); }
    void reset() { impl_->reset(); }

    std::string text(int column) const { return impl_->text(column); }
    std::optional<std::string> optionalText(int column) const {
        if (isNull(column)) return std::nullopt;
        return text(column);
    }
    std::int64_t integer(int column) const { return impl_->integer(column); }
    bool isNull(int column) const { return impl_->isNull(column); }

private:
    std::unique_ptr<StatementBackend> impl_;
};

// Keys for Connection::serialize.
inline constexpr std::int64_t SERIALIZE_SIGN_IN = 0x464c0001;
inline constexpr std::int64_t SERIALIZE_CONFIG = 0x464c0002;
inline constexpr std::int64_t SERIALIZE_MODELS = 0x464c0003;

class Database {
public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;
    // A short description for messages ("sqlite FILE", "postgresql HOST:PORT/NAME"); never a password.
    virtual std::string describe() const = 0;

    // Runs fn inside a transaction on one connection; rolls back and rethrows on an exception.
    // COMMIT returns only once the write is durable.
    template <typename Fn>
    auto transaction(Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
        return run(true, fn);
    }
    // Reads on one connection, outside an explicit transaction.
    template <typename Fn>
    auto read(Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
        return run(false, fn);
    }

    // Holds one connection for the whole of fn, with no transaction around it (migrations).
    virtual void withConnection(const std::function<void(Connection&)>& fn) = 0;
    // Throws DatabaseUnavailable when the database does not answer a trivial query.
    virtual void ping() = 0;
    // Makes runMigrations exclusive among every process sharing the database (released by
    // unlockSchema); SQLite needs none.
    virtual void lockSchema(Connection&) {}
    virtual void unlockSchema(Connection&) {}

protected:
    virtual void runTransaction(const std::function<void(Connection&)>& body) = 0;
    virtual void runRead(const std::function<void(Connection&)>& body) = 0;

private:
    template <typename Fn>
    auto run(bool write, Fn& fn) -> std::invoke_result_t<Fn&, Connection&> {
        using Result = std::invoke_result_t<Fn&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            write ? runTransaction([&](Connection& c) { fn(c); }) : runRead([&](Connection& c) { fn(c); });
        } else {
            std::optional<Result> result;
            const std::function<void(Connection&)> body = [&](Connection& c) { result.emplace(fn(c)); };
            write ? runTransaction(body) : runRead(body);
            return std::move(*result);
        }
    }
};

// Applies the named migrations in order, each once per database; applied names are recorded in
// the table "schema_migrations". Several processes starting together apply each one once.
struct Migration {
    std::string id;
    std::function<void(Connection&)> apply;
};
void runMigrations(Database& db, const std::vector<Migration>& migrations);
std::vector<std::string> appliedMigrations(Database& db);

}  // namespace fl::server
