/*
 * Keeps incidents in a private SQLite file and serves the background upload from it. The
 * constructor creates the directory and file owner-only, opens the database and runs the
 * migrations; if any step throws, State::db stays null and every later call prints a warning and
 * returns empty, false or nothing. Each public call copies the shared State and sends its SQL to
 * dbQueue through runOn, with the lambda holding its own shared_ptr to the database, so a running
 * task never depends on the logger object itself. Fetching reads up to BATCH_SIZE unsynced rows
 * oldest first, moving unreadable rows to incident_set_aside and reading again; deleting removes
 * uploaded ids in chunked statements inside one transaction.
 */
#include "incidents/incident_logger.h"

#include "diagnostics/measured_operation.h"
#include "diagnostics/telemetry_reporter.h"
#include "runtime/async.h"
#include "incidents/incident_migrations.h"
#include "incidents/sqlite_database.h"
#include "runtime/async.h"
#include "runtime/time_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace fl {

namespace {

// Telemetry phase names: save and remove are timed through measured(), while fetch clears
// FETCH_PHASE on success and reports a timed failure under it by hand.
constexpr std::string_view SAVE_PHASE = "DB_Save_Incident";
constexpr std::string_view FETCH_PHASE = "DB_Fetch_Pending";
constexpr std::string_view REMOVE_PHASE = "DB_Remove_Incidents";

// Creates the file private before SQLite opens it; SQLite gives its journal the same mode.
void ensurePrivateFile(const std::filesystem::path& file) {
    // O_CREAT without O_EXCL also opens an existing file, and the 0600 mode only applies when the
    // file is newly created, which is why fchmod follows to tighten an existing one.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    const int rc = ::fchmod(fd, 0600);
    // errno is saved before close, which may overwrite it, so the exception carries fchmod's
    // error.
    const int savedErrno = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(savedErrno, std::generic_category(), "cannot protect " + file.string());
}

// Inserts the incident or, when a row with the same id exists, overwrites every other column, so
// saving the same incident twice leaves one row. The id is bound as its raw bytes and synced as 0
// or 1.
void upsert(SqliteDatabase& db, const Incident& incident) {
    auto statement = db.prepare(
        R"sql(INSERT INTO "incident" ("id", "ruleId", "appName", "actionTaken", "timestamp", "snippetHash", "metadata", "synced")
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT("id") DO UPDATE SET "ruleId" = excluded."ruleId", "appName" = excluded."appName",
  "actionTaken" = excluded."actionTaken", "timestamp" = excluded."timestamp", "snippetHash" = excluded."snippetHash",
  "metadata" = excluded."metadata", "synced" = excluded."synced")sql");
    statement.bindBlob(1, incident.id.bytes);
    // A missing ruleId is stored as SQL NULL so readRow can tell it apart from an empty string.
    if (incident.ruleId) {
        statement.bindText(2, *incident.ruleId);
    } else {
        statement.bindNull(2);
    }
    statement.bindText(3, incident.appName);
    statement.bindText(4, rawValue(incident.actionTaken));
    // Stored as text so that ORDER BY "timestamp" in selectPending sorts by time, per the schema's
    // fixed-width rule.
    statement.bindText(5, formatUtcMillis(incident.timestamp));
    statement.bindText(6, incident.snippetHash);
    statement.bindText(7, incident.metadata);
    statement.bindInt(8, incident.synced ? 1 : 0);
    statement.step();
}

// Rebuilds an Incident from a SELECT * row by column name, so column order does not matter. It
// throws for an id whose length differs from Uuid::bytes, an action text incidentActionFromRaw
// rejects, or a timestamp parseUtcMillis cannot read; selectPending turns each throw into a
// set-aside row.
Incident readRow(const SqliteStatement& row) {
    Incident incident;
    const auto idBytes = row.columnBlob(row.columnIndex("id"));
    if (idBytes.size() != incident.id.bytes.size()) throw std::runtime_error("stored incident id is not 16 bytes");
    std::copy(idBytes.begin(), idBytes.end(), incident.id.bytes.begin());
    const int ruleColumn = row.columnIndex("ruleId");
    // Mirrors the NULL written by upsert; an empty text comes back as an empty ruleId, not an
    // absent one.
    if (!row.isNull(ruleColumn)) incident.ruleId = row.columnText(ruleColumn);
    incident.appName = row.columnText(row.columnIndex("appName"));
    const auto action = incidentActionFromRaw(row.columnText(row.columnIndex("actionTaken")));
    if (!action) throw std::runtime_error("stored incident has an unknown action");
    incident.actionTaken = *action;
    const auto timestamp = parseUtcMillis(row.columnText(row.columnIndex("timestamp")));
    if (!timestamp) throw std::runtime_error("stored incident has an unreadable timestamp");
    incident.timestamp = *timestamp;
    incident.snippetHash = row.columnText(row.columnIndex("snippetHash"));
    incident.metadata = row.columnText(row.columnIndex("metadata"));
    // Any nonzero integer counts as synced.
    incident.synced = row.columnInt(row.columnIndex("synced")) != 0;
    return incident;
}

// A row readRow rejected: its rowid and the exception text that becomes its set-aside reason.
struct Unreadable {
    std::int64_t rowid;
    std::string reason;
};

// Moves unreadable rows out of the queue into "incident_set_aside", where they stay for a person
// to look at; the upload never sees them again.
void setAside(SqliteDatabase& db, const std::vector<Unreadable>& rows) {
    // One transaction for the table creation and all moves, so a throw leaves every listed row in
    // the queue. The set-aside columns other than reason have no declared type, so copied values
    // keep their stored form, malformed ones included.
    db.transaction([&] {
        db.execute(R"sql(CREATE TABLE IF NOT EXISTS "incident_set_aside" (
  "id", "ruleId", "appName", "actionTaken", "timestamp", "snippetHash", "metadata", "synced", "reason" TEXT
))sql");
        for (const auto& row : rows) {
            // Copy then delete by rowid, which addresses the row even when its id column is what
            // made it unreadable.
            auto copy = db.prepare(R"sql(INSERT INTO "incident_set_aside"
SELECT "id", "ruleId", "appName", "actionTaken", "timestamp", "snippetHash", "metadata", "synced", ?
FROM "incident" WHERE rowid = ?)sql");
            copy.bindText(1, row.reason);
            copy.bindInt(2, row.rowid);
            copy.step();
            auto remove = db.prepare(R"sql(DELETE FROM "incident" WHERE rowid = ?)sql");
            remove.bindInt(1, row.rowid);
            remove.step();
        }
    });
}

// What one fetch yields: the readable rows plus the reason for every row moved aside on the way.
struct PendingBatch {
    std::vector<Incident> incidents;
    std::vector<std::string> setAsideReasons;
};

// Each pass selects up to BATCH_SIZE unsynced rows oldest first. When all parse they become the
// batch; otherwise the bad ones are set aside and the query runs again. Example: with 60 pending
// rows and the third bad, pass one reads 49 good and 1 bad, sets that one aside, and pass two
// returns 50 good rows. Every retry removes at least one row from the table, so the loop ends.
PendingBatch selectPending(SqliteDatabase& db) {
    PendingBatch batch;
    for (;;) {
        auto statement = db.prepare(
            R"sql(SELECT rowid AS "rowid_", * FROM "incident" WHERE NOT "synced" ORDER BY "timestamp" ASC LIMIT ?)sql");
        statement.bindInt(1, IncidentLogger::BATCH_SIZE);
        std::vector<Incident> incidents;
        std::vector<Unreadable> unreadable;
        const int rowidColumn = statement.columnIndex("rowid_");
        while (statement.step()) {
            try {
                incidents.push_back(readRow(statement));
            } catch (const std::exception& e) {
                // Read after readRow threw; the statement is still on the same row.
                unreadable.push_back({statement.columnInt(rowidColumn), e.what()});
            }
        }
        if (unreadable.empty()) {
            batch.incidents = std::move(incidents);
            return batch;
        }
        // One bad row must not hold back the good ones behind it: set it aside and read again.
        setAside(db, unreadable);
        // Reasons accumulate across passes so the caller prints and counts every row moved, not
        // just the last pass's.
        for (auto& row : unreadable) batch.setAsideReasons.push_back(std::move(row.reason));
    }
}

// Builds one DELETE ... IN (?, ?, ...) per chunk of up to 500 ids, all in one transaction, so a
// failure in any chunk rolls back the earlier ones too. Example: 1,200 ids run as statements with
// 500, 500 and 200 placeholders. Ids with no row delete nothing and raise no error.
void deleteByIds(SqliteDatabase& db, const std::vector<Uuid>& ids) {
    // Chunked so that a long list stays far below SQLite's bound-parameter limit.
    constexpr std::size_t CHUNK = 500;
    db.transaction([&] {
        for (std::size_t first = 0; first < ids.size(); first += CHUNK) {
            const std::size_t count = std::min(CHUNK, ids.size() - first);
            std::string sql = R"sql(DELETE FROM "incident" WHERE "id" IN ()sql";
            for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
            sql += ")";
            auto statement = db.prepare(sql);
            // Placeholder numbers restart at 1 in each statement while the id index continues from
            // first.
            for (std::size_t i = 0; i < count; ++i) statement.bindBlob(static_cast<int>(i + 1), ids[first + i].bytes);
            statement.step();
        }
    });
}

}  // namespace

// State is shared so coroutines started here keep it alive after the logger is gone; db starts
// null and setAsideCount at zero until setup fills db.
IncidentLogger::IncidentLogger(std::filesystem::path dataDirectory, Executor& main, Executor& dbQueue,
                               TelemetryReporter& telemetry, Console& console)
    : databasePath_(dataDirectory / DATABASE_FILE_NAME),
      state_(std::make_shared<State>(State{main, dbQueue, telemetry, console, nullptr, 0})) {
    setup(dataDirectory);
}

IncidentLogger::~IncidentLogger() = default;

// Order matters: the directory and file are made owner-only before SQLite opens the file, and the
// migrations finish before db is published into State, so a connection whose migration threw is
// never used. On success clearPhasePrefix is called for SETUP_PHASE; on failure the message is
// reported and printed and db stays null.
void IncidentLogger::setup(const std::filesystem::path& dataDirectory) {
    try {
        std::filesystem::create_directories(dataDirectory);
        // replace sets exactly owner read, write and execute, removing group and other bits even
        // on an existing directory.
        std::filesystem::permissions(dataDirectory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ensurePrivateFile(databasePath_);
        auto db = std::make_shared<SqliteDatabase>(databasePath_);
        incidentMigrations().run(*db);
        state_->db = std::move(db);
        state_->telemetry.clearPhasePrefix(std::string(SETUP_PHASE));
    } catch (const std::exception& e) {
        const std::string message = std::string("Failed to setup Lodestore database: ") + e.what();
        state_->telemetry.report(message, std::string(SETUP_PHASE));
        state_->console.print("❌ Critical: " + message);
    }
}

// Returns without waiting: saveTask runs on main and its failures are only printed.
void IncidentLogger::save(Incident incident) {
    if (!state_->db) {
        state_->console.print("⚠️ [Incident Logger] Database not initialized. Cannot save.");
        return;
    }
    spawn(state_->main, saveTask(state_, std::move(incident)));
}

// Static and given its own State pointer, so the task never touches the logger object while it
// runs.
Task<void> IncidentLogger::saveTask(std::shared_ptr<State> state, Incident incident) {
    std::string failure;
    try {
        // Lambdas are never built inside a co_await expression: GCC 12 destroys their captures twice.
        auto write = runOn(state->dbQueue, [db = state->db, incident] { upsert(*db, incident); });
        co_await measured(state->telemetry, std::string(SAVE_PHASE), std::move(write));
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    state->console.print("❌ [Incident Logger] Failed to save incident: " + failure);
}

Task<bool> IncidentLogger::store(Incident incident) {
    // Copied to a local so the coroutine frame holds State even if the logger goes away while this
    // is suspended.
    auto state = state_;
    if (!state->db) {
        state->console.print("⚠️ [Incident Logger] Database not initialized. Cannot save.");
        co_return false;
    }
    std::string failure;
    try {
        auto write = runOn(state->dbQueue, [db = state->db, incident = std::move(incident)] { upsert(*db, incident); });
        co_await measured(state->telemetry, std::string(SAVE_PHASE), std::move(write));
        co_return true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    state->console.print("❌ [Incident Logger] Failed to save incident: " + failure);
    co_return false;
}

Task<std::vector<Incident>> IncidentLogger::fetchPendingIncidents() {
    auto state = state_;
    if (!state->db) {
        state->console.print("⚠️ [Incident Logger] Database not initialized. Skipping fetch.");
        co_return std::vector<Incident>{};
    }
    // Taken on main so a failure is reported with how long the fetch ran.
    const TimePoint start = state->main.now();
    std::string failure;
    try {
        auto read = runOn(state->dbQueue, [db = state->db] { return selectPending(*db); });
        PendingBatch batch = co_await std::move(read);
        // A successful read clears any failure earlier reported under FETCH_PHASE.
        state->telemetry.clearPhase(std::string(FETCH_PHASE));
        for (const auto& reason : batch.setAsideReasons) {
            // Counted here on main after the read, so setAsideCount is not written from dbQueue.
            ++state->setAsideCount;
            state->console.print("⚠️ [Incident Logger] Set aside an unreadable incident (" + reason + ").");
        }
        co_return std::move(batch.incidents);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    state->telemetry.report(timedFailureMessage(toSeconds(state->main.now() - start), failure),
                            std::string(FETCH_PHASE));
    state->console.print("❌[Incident Logger] Failed to fetch pending incidents: " + failure);
    co_return std::vector<Incident>{};
}

Task<void> IncidentLogger::deleteSyncedIncidents(std::vector<Uuid> ids) {
    auto state = state_;
    // No ids means no statement and no transaction.
    if (!state->db || ids.empty()) co_return;
    std::string failure;
    try {
        auto remove = runOn(state->dbQueue, [db = state->db, ids = std::move(ids)] { deleteByIds(*db, ids); });
        co_await measured(state->telemetry, std::string(REMOVE_PHASE), std::move(remove));
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    state->console.print("❌ [Incident Logger] Failed to delete synced incidents: " + failure);
}

}  // namespace fl
