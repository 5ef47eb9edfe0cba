/*
 * Implements the database interface over libpq with a bounded pool of connections. acquire hands
 * out an idle connection or opens a new one, and a Lease returns it through release, which keeps
 * it only while it is alive and outside a transaction. withRetry runs caller code on a leased
 * connection, optionally between BEGIN and COMMIT. It tries once more when a reused connection
 * turned out to be dead before any statement got through. PgStatement turns `?` placeholders into
 * numbered ones and binds every value as text with a type OID. It prepares through a
 * per-connection cache, runs on the first step and walks the rows on later steps.
 */
#include "server/postgres_database.h"

#include <libpq-fe.h>

#include <charconv>
#include <map>

namespace fl::server {
namespace {

// Type OIDs handed to PQprepare with each parameter; a 0 entry leaves the type for the server to
// infer.
constexpr unsigned PG_INT8 = 20;
constexpr unsigned PG_TEXT = 25;
// Key of the session-level advisory lock taken by lockSchema and released by unlockSchema.
constexpr std::int64_t SCHEMA_LOCK = 0x464c0000;

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A lost connection or a server going away: the request may be tried again later.
bool isUnavailable(PGconn* conn, const PGresult* res) {
    // No result at all, or a dead connection, counts as unavailable; withRetry may then try once
    // more.
    if (PQstatus(conn) == CONNECTION_BAD || res == nullptr) return true;
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // Without an SQLSTATE the failure comes from libpq itself, and it counts only when the
    // connection is no longer OK.
    if (!state) return PQresultStatus(res) == PGRES_FATAL_ERROR && PQstatus(conn) != CONNECTION_OK;
    const std::string_view s(state);
    // 08: connection exceptions; 57P01-03: shutting down, crash, cannot connect now; 53300: too many connections.
    return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03" || s == "53300";
}

// Example: "ERROR: x\nDETAIL: y\n" gives "ERROR: x", and a one-line message loses its trailing
// newline.
std::string firstLine(const char* message) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    const auto nl = m.find('\n');
    return nl == std::string::npos ? m : m.substr(0, nl);
}

// `?` placeholders become `$1`, `$2`... (outside quoted text).
std::string numberPlaceholders(std::string_view sql, int& count) {
    std::string out;
    out.reserve(sql.size() + 16);
    char quote = 0;
    count = 0;
    // Characters inside single or double quotes are copied unchanged, so "SELECT '?', ?" becomes
    // "SELECT '?', $1" with count 1.
    for (char c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?') {
            out += '$' + std::to_string(++count);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Owns one PGconn and closes it on destruction. It counts statements, records the last row count
// and caches the statements prepared in this server session.
class PgConnection : public Connection {
public:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }

    Dialect dialect() const override { return Dialect::postgres; }
    // broken_ stays set once check saw the server unavailable, even before libpq's status reflects
    // it; release then closes the connection instead of pooling it.
    bool broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
    // Statements this connection ran since it was taken from the pool.
    std::size_t uses = 0;

    Result check(PGresult* raw, std::string_view what) {
        Result res(raw, &PQclear);
        // A null result is handled as a fatal error.
        const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            // Counted on success and on ordinary errors, but not on unavailability, so uses stays
            // 0 only while nothing has reached the server.
            ++uses;
            const char* tuples = PQcmdTuples(res.get());
            std::int64_t n = 0;
            // PQcmdTuples is empty for commands that report no count, which leaves changes() at 0.
            if (tuples && *tuples) std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
            changes_ = n;
            return res;
        }
        const std::string message = firstLine(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn_));
        if (isUnavailable(conn_, res.get())) {
            broken_ = true;
            throw DatabaseUnavailable("database unavailable: " + message);
        }
        ++uses;
        throw DatabaseError(std::string(what) + ": " + message, 0);
    }

    void exec(std::string_view sql) override { check(PQexec(conn_, std::string(sql).c_str()), "exec"); }
    std::int64_t changes() const override { return changes_; }
    void serialize(std::int64_t key) override {
        // pg_advisory_xact_lock is released by the end of the surrounding transaction, so it
        // serializes only the transaction it runs in.
        Statement s(*this, "SELECT pg_advisory_xact_lock(?)");
        s.bind(1, key).step();
    }
    std::unique_ptr<StatementBackend> prepare(std::string_view sql) override;
    void begin() override { exec("BEGIN"); }
    void commit() override {
        auto res = check(PQexec(conn_, "COMMIT"), "commit");
        // A transaction that had already failed answers COMMIT with ROLLBACK.
        if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK") throw DatabaseError("commit: rolled back", 0);
    }
    void rollback() override {
        // Skipped on a dead connection, where sending ROLLBACK could only fail again.
        if (!broken()) exec("ROLLBACK");
    }

    // The server-side name of the prepared form of (sql, parameter types).
    const std::string& prepared(const std::string& sql, const std::vector<unsigned>& types) {
        // Example: "SELECT $1" bound with an integer gets the key "SELECT $1", a NUL, then "20,".
        // Bound with NULL it gets "0," instead and its own prepared statement.
        std::string key = sql;
        key += '\0';
        for (auto t : types) key += std::to_string(t) + ",";
        auto it = prepared_.find(key);
        if (it != prepared_.end()) return it->second;
        // Names s1, s2, ... stay unique within the session because entries are never removed.
        std::string name = "s" + std::to_string(prepared_.size() + 1);
        // Prepared once per connection, because prepared statements belong to the server session.
        check(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                        reinterpret_cast<const Oid*>(types.data())),
              "prepare");
        return prepared_.emplace(std::move(key), std::move(name)).first->second;
    }

    PGconn* handle() { return conn_; }

private:
    PGconn* conn_;
    bool broken_ = false;
    std::int64_t changes_ = 0;
    std::map<std::string, std::string> prepared_;
};

namespace {

// Holds each parameter as optional text with its type OID. The first step prepares and executes,
// and later steps advance through the single result.
class PgStatement : public StatementBackend {
public:
    // count_ is declared before sql_, so its default 0 is set before numberPlaceholders overwrites
    // it; values_ and types_ are then sized from it.
    PgStatement(PgConnection& c, std::string_view sql) : c_(c), sql_(numberPlaceholders(sql, count_)) {
        values_.resize(static_cast<std::size_t>(count_));
        // Unbound parameters stay null with type 0.
        types_.assign(static_cast<std::size_t>(count_), 0);
    }

    void bindText(int index, std::string_view text) override {
        // PostgreSQL text cannot hold NUL; refuse rather than store a cut-off value.
        if (text.find('\0') != std::string_view::npos) throw DatabaseError("bind: text holds a NUL character", 0);
        set(index, std::string(text), PG_TEXT);
    }
    // Sent as decimal text; the int8 type tells the server how to read it.
    void bindInteger(int index, std::int64_t value) override { set(index, std::to_string(value), PG_INT8); }
    void bindNull(int index) override { set(index, std::nullopt, 0); }

    bool step() override {
        if (!result_) {
            // The bound types are part of the cache key, so rebinding with other types prepares
            // again.
            const auto& name = c_.prepared(sql_, types_);
            std::vector<const char*> values;
            // A missing value becomes a null pointer, which libpq sends as SQL NULL. No lengths or
            // formats are passed, so parameters and results are all text.
            for (const auto& v : values_) values.push_back(v ? v->c_str() : nullptr);
            result_ = c_.check(PQexecPrepared(c_.handle(), name.c_str(), count_, values.data(), nullptr, nullptr, 0),
                               "step");
            // Set to -1 so the increment below lands on row 0.
            row_ = -1;
        }
        ++row_;
        // A command that returns no rows gives false on its first step.
        return row_ < PQntuples(result_->get());
    }
    void reset() override {
        // Drops the result and every binding, so the next step executes again with whatever is
        // bound after this.
        result_.reset();
        row_ = -1;
        for (auto& v : values_) v.reset();
        types_.assign(static_cast<std::size_t>(count_), 0);
    }
    std::string text(int column) const override {
        const char* v = PQgetvalue(result_->get(), row_, column);
        return std::string(v, static_cast<std::size_t>(PQgetlength(result_->get(), row_, column)));
    }
    std::int64_t integer(int column) const override {
        const char* v = PQgetvalue(result_->get(), row_, column);
        // Booleans arrive as the text "t" or "f" and map to 1 or 0; anything else is read as a
        // decimal integer up to the first non-digit.
        if (*v == 't') return 1;
        if (*v == 'f') return 0;
        std::int64_t n = 0;
        std::from_chars(v, v + PQgetlength(result_->get(), row_, column), n);
        return n;
    }
    bool isNull(int column) const override { return PQgetisnull(result_->get(), row_, column) != 0; }

private:
    void set(int index, std::optional<std::string> value, unsigned type) {
        // Parameters are numbered from 1, like the $n names they fill.
        if (index < 1 || index > count_) throw DatabaseError("bind: no parameter " + std::to_string(index), 0);
        values_[static_cast<std::size_t>(index - 1)] = std::move(value);
        types_[static_cast<std::size_t>(index - 1)] = type;
    }

    PgConnection& c_;
    int count_ = 0;
    std::string sql_;
    std::vector<std::optional<std::string>> values_;
    std::vector<unsigned> types_;
    std::optional<Result> result_;
    int row_ = -1;
};

}  // namespace

std::unique_ptr<StatementBackend> PgConnection::prepare(std::string_view sql) {
    return std::make_unique<PgStatement>(*this, sql);
}

bool isPostgresUrl(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::optional<PostgresTarget> parsePostgresUrl(const std::string& url, std::string& error) {
    char* message = nullptr;
    // Accepts both the URL form and the keyword=value form; on failure, message may hold libpq's
    // reason and is freed with PQfreemem.
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        error = firstLine(message ? message : "not a PostgreSQL connection string");
        PQfreemem(message);
        return std::nullopt;
    }
    PostgresTarget target;
    // The option array ends at an entry with a null keyword; options not given have a null val.
    for (auto* o = options; o->keyword; ++o) {
        const std::string_view k(o->keyword);
        const std::string v = o->val ? o->val : "";
        // hostaddr fills host only while host is still empty.
        if (k == "host" || (k == "hostaddr" && target.host.empty())) target.host = v;
        else if (k == "port") target.port = v;
        else if (k == "dbname") target.database = v;
        else if (k == "user") target.user = v;
        else if (k == "password") target.hasPassword = o->val != nullptr;
    }
    PQconninfoFree(options);
    return target;
}

// On destruction it hands its connection back through release with reuse requested; release still
// closes a connection that is broken or inside a transaction.
struct PostgresDatabase::Lease {
    PostgresDatabase* owner;
    std::unique_ptr<PgConnection> connection;
    bool fresh;
    ~Lease() {
        if (connection) owner->release(std::move(connection), true);
    }
};

PostgresDatabase::PostgresDatabase(std::string url, std::optional<std::string> password, std::size_t maxConnections)
    : url_(std::move(url)), password_(std::move(password)), maxConnections_(std::max<std::size_t>(maxConnections, 1)) {
    std::string error;
    const auto target = parsePostgresUrl(url_, error);
    if (!target) throw DatabaseError("database address: " + error, 0);
    // Set before connect, whose error message uses it. Example: empty host, port 5432, database
    // app gives "postgresql localhost:5432/app".
    description_ = "postgresql " + (target->host.empty() ? std::string("localhost") : target->host) +
                   (target->port.empty() ? "" : ":" + target->port) + "/" + target->database;
    auto first = connect();
    std::lock_guard lock(mutex_);
    // The checking connection counts toward maxConnections_ and becomes the first idle one.
    ++open_;
    idle_.push_back(std::move(first));
}

PostgresDatabase::~PostgresDatabase() = default;

std::unique_ptr<PgConnection> PostgresDatabase::connect() {
    std::vector<const char*> keys{"connect_timeout", "application_name", "dbname"};
    // With expand_dbname 1 in the call below, libpq reads the whole URL from the dbname entry;
    // both arrays end with nullptr.
    std::vector<const char*> values{"5", "ferrowline-server", url_.c_str()};
    if (password_) {
        keys.push_back("password");
        values.push_back(password_->c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        // A null PGconn means libpq could not allocate one.
        const std::string message = conn ? firstLine(PQerrorMessage(conn)) : "out of memory";
        PQfinish(conn);
        throw DatabaseUnavailable("database unavailable: cannot connect to " + description_ + ": " + message);
    }
    // Notices ("relation already exists, skipping") are not for the administrator's terminal.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return std::make_unique<PgConnection>(conn);
}

PostgresDatabase::Lease PostgresDatabase::acquire() {
    std::unique_lock lock(mutex_);
    // Waits until a connection is idle or another may be opened; release wakes it.
    available_.wait(lock, [this] { return !idle_.empty() || open_ < maxConnections_; });
    if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        // uses restarts at 0 for each lease, which withRetry's retry test relies on.
        c->uses = 0;
        return Lease{this, std::move(c), false};
    }
    // The slot is reserved before unlocking, so threads connecting at once stay within
    // maxConnections_. With a limit of 2 and 1 open, the first arrival takes the count to 2 and
    // the second waits.
    ++open_;
    lock.unlock();
    try {
        return Lease{this, connect(), true};
    } catch (...) {
        // Gives the reserved slot back and wakes one waiter, which may try connecting itself.
        lock.lock();
        --open_;
        available_.notify_one();
        throw;
    }
}

void PostgresDatabase::release(std::unique_ptr<PgConnection> connection, bool reuse) {
    // Only a live connection outside any transaction returns to the pool.
    const bool keep = reuse && !connection->broken() && PQtransactionStatus(connection->handle()) == PQTRANS_IDLE;
    // Closed before taking the mutex, so PQfinish does not hold up other threads.
    if (!keep) connection.reset();
    std::lock_guard lock(mutex_);
    if (keep) {
        idle_.push_back(std::move(connection));
    } else {
        --open_;
    }
    // Either a connection or a slot became free.
    available_.notify_one();
}

void PostgresDatabase::withRetry(const std::function<void(PgConnection&)>& fn, bool transaction) {
    for (int attempt = 0;; ++attempt) {
        auto lease = acquire();
        auto& c = *lease.connection;
        try {
            // BEGIN is inside the try, so a pooled connection found dead at BEGIN still counts as
            // untouched and gets replaced.
            if (transaction) c.begin();
            try {
                fn(c);
                if (transaction) c.commit();
            } catch (...) {
                if (transaction) {
                    try {
                        // Errors from the rollback are swallowed so that the original exception
                        // propagates.
                        c.rollback();
                    } catch (...) {
                    }
                }
                throw;
            }
            return;
        } catch (const DatabaseUnavailable&) {
            // Only a pooled connection that failed on its very first statement is tried again:
            // nothing can have reached the database through it.
            const bool untouched = !lease.fresh && c.uses == 0;
            // At most one retry. The failed lease is released at the end of this iteration, which
            // closes its broken connection and frees its slot for the next acquire.
            if (attempt > 0 || !untouched) throw;
        }
    }
}

void PostgresDatabase::runTransaction(const std::function<void(Connection&)>& body) {
    // Commits after body returns; any exception from body rolls back.
    withRetry([&](PgConnection& c) { body(c); }, true);
}

void PostgresDatabase::runRead(const std::function<void(Connection&)>& body) {
    // No BEGIN here, so each statement commits on its own.
    withRetry([&](PgConnection& c) { body(c); }, false);
}

void PostgresDatabase::withConnection(const std::function<void(Connection&)>& fn) {
    withRetry([&](PgConnection& c) { fn(c); }, false);
}

void PostgresDatabase::ping() {
    withRetry([](PgConnection& c) { c.exec("SELECT 1"); }, false);
}

void PostgresDatabase::lockSchema(Connection& c) {
    // A session-level lock: it is held until unlockSchema runs on the same connection or the
    // session ends, and it blocks while another session holds it.
    Statement s(c, "SELECT pg_advisory_lock(?)");
    s.bind(1, SCHEMA_LOCK).step();
}

void PostgresDatabase::unlockSchema(Connection& c) {
    Statement s(c, "SELECT pg_advisory_unlock(?)");
    s.bind(1, SCHEMA_LOCK).step();
}

}  // namespace fl::server
