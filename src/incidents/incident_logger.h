#pragma once

#include "incidents/incident.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace fl {

class SqliteDatabase;
class TelemetryReporter;

// Incidents that could not be uploaded at once, kept in a local SQLite file until a background
// upload takes them. Used from the main executor; every statement runs on `dbQueue`, one at a time.
class IncidentLogger {
public:
    static constexpr int BATCH_SIZE = 50;
    static constexpr std::string_view DATABASE_FILE_NAME = "ferrowline.sqlite";
    static constexpr std::string_view SETUP_PHASE = "IncidentLogger_Lodestore_Setup";

    // Opens or creates `dataDirectory`/ferrowline.sqlite and migrates it. A failure is reported
    // and printed once; the logger then runs without a database.
    IncidentLogger(std::filesystem::path dataDirectory, Executor& main, Executor& dbQueue, TelemetryReporter& telemetry,
                   Console& console);
    ~IncidentLogger();
    IncidentLogger(const IncidentLogger&) = delete;
    IncidentLogger& operator=(const IncidentLogger&) = delete;

    bool isInitialized() const { return static_cast<bool>(state_->db); }
    const std::filesystem::path& databasePath() const { return databasePath_; }

    // Stores in the background, replacing a row with the same id. Returns at once.
    void save(Incident incident);
    // The same, awaited: true once the row is written, false when it could not be (printed).
    Task<bool> store(Incident incident);
    // Up to BATCH_SIZE unsynced incidents, oldest first; empty on any failure. A row that cannot be
    // read back is moved to the table "incident_set_aside" (kept, printed, counted) and the rows
    // behind it take its place.
    Task<std::vector<Incident>> fetchPendingIncidents();
    // Deletes the rows with these ids; on failure they stay for a later pass.
    Task<void> deleteSyncedIncidents(std::vector<Uuid> ids);

    // Rows set aside as unreadable since this logger was made.
    std::size_t setAsideCount() const { return state_->setAsideCount; }

private:
    struct State {
        Executor& main;
        Executor& dbQueue;
        TelemetryReporter& telemetry;
        Console& console;
        std::shared_ptr<SqliteDatabase> db;
        std::size_t setAsideCount = 0;
    };

    void setup(const std::filesystem::path& dataDirectory);
    static Task<void> saveTask(std::shared_ptr<State> state, Incident incident);

    std::filesystem::path databasePath_;
    std::shared_ptr<State> state_;
};

}  // namespace fl
