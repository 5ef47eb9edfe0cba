#include "recording_telemetry_reporter.h"
#include "incidents/incident_logger.h"
#include "incidents/migration_runner.h"
#include "incidents/sqlite_database.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/run_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/time_format.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fl {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "fl-incidents-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the file with SQLite directly, as another tool would see it.
class RawDb {
public:
    explicit RawDb(const fs::path& file) { sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
    ~RawDb() { sqlite3_close(db_); }
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }

private:
    sqlite3* db_ = nullptr;
};

template <typename T>
T runToEnd(VirtualExecutor& ex, Task<T> task) {
    auto handle = spawn(ex, std::move(task));
    ex.runUntilIdle();
    EXPECT_TRUE(handle.done());
    return handle.get();
}

class IncidentLoggerTest : public ::testing::Test {
protected:
    fs::path dataDir() const { return temp.path() / "share" / "Ferrowline"; }
    std::unique_ptr<IncidentLogger> makeLogger(const fs::path& dir) {
        return std::make_unique<IncidentLogger>(dir, main, main, telemetry, console);
    }
    Incident incidentAt(int secondsAfterBase, std::string app = "Slack") {
        Incident incident;
        incident.id = Uuid::random();
        incident.appName = std::move(app);
        incident.actionTaken = IncidentAction::redact;
        incident.timestamp = main.wallNow() + std::chrono::seconds(secondsAfterBase);
        incident.snippetHash = makeSnippetHash("secret " + std::to_string(secondsAfterBase));
        incident.metadata = makeIncidentMetadata({"API_KEY"});
        return incident;
    }

    TempFolder temp;
    VirtualExecutor main;
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
};

TEST_F(IncidentLoggerTest, CreatesAPrivateFolderAndFileAndClearsTheSetupPhase) {
    auto logger = makeLogger(dataDir());
    ASSERT_TRUE(logger->isInitialized());
    EXPECT_EQ(logger->databasePath(), dataDir() / "ferrowline.sqlite");

    struct stat st {};
    ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(logger->databasePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(telemetry.clearedPrefixes(), (std::vector<std::string>{"IncidentLogger_Lodestore_Setup"}));
    EXPECT_TRUE(telemetry.reports().empty());
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(IncidentLoggerTest, RowMatchesTheDeclaredSchemaByteForByte) {
    auto logger = makeLogger(dataDir());
    Incident incident = incidentAt(0);
    incident.id = *Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
    incident.timestamp = *parseUtcMillis("2025-01-31 09:15:00.123");
    incident.actionTaken = IncidentAction::securely;
    logger->save(incident);
    main.runUntilIdle();

    RawDb raw(logger->databasePath());
    EXPECT_EQ(raw.rows(R"(SELECT name, type, "notnull", ifnull(dflt_value, '<none>'), pk FROM pragma_table_info('incident'))"),
              (std::vector<std::vector<std::string>>{
                  {"id", "TEXT", "0", "<none>", "1"},
                  {"ruleId", "TEXT", "0", "<none>", "0"},
                  {"appName", "TEXT", "1", "<none>", "0"},
                  {"actionTaken", "TEXT", "1", "<none>", "0"},
                  {"timestamp", "DATETIME", "1", "<none>", "0"},
                  {"snippetHash", "TEXT", "1", "<none>", "0"},
                  {"metadata", "TEXT", "1", "<none>", "0"},
                  {"synced", "BOOLEAN", "1", "false", "0"},
              }));
    EXPECT_EQ(raw.rows(R"(SELECT typeof(id), hex(id), typeof(ruleId), appName, actionTaken, typeof(timestamp), timestamp,
                                 snippetHash, metadata, typeof(synced), synced FROM incident)"),
              (std::vector<std::vector<std::string>>{{
                  "blob", "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B", "null", "Slack", "Secure share submission", "text",
                  "2025-01-31 09:15:00.123", incident.snippetHash, R"({"entity_types":"API_KEY"})", "integer", "0"}}));
    EXPECT_EQ(telemetry.clearedPhases(), (std::vector<std::string>{"DB_Save_Incident"}));
}

TEST_F(IncidentLoggerTest, MigrationRunsOncePerFileAndRowsSurviveReopening) {
    Incident kept = incidentAt(0);
    kept.ruleId = "rule-1";
    {
        auto logger = makeLogger(dataDir());
        logger->save(kept);
        main.runUntilIdle();
    }
    auto reopened = makeLogger(dataDir());
    ASSERT_TRUE(reopened->isInitialized());
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(runToEnd(main, reopened->fetchPendingIncidents()), std::vector<Incident>{kept});

    RawDb raw(reopened->databasePath());
    EXPECT_EQ(raw.rows("SELECT identifier FROM schema_migrations"), (std::vector<std::vector<std::string>>{{"v1"}}));
}

TEST_F(IncidentLoggerTest, PendingRowsDrainFiftyOldestFirstPerPass) {
    auto logger = makeLogger(dataDir());
    std::vector<Incident> all;
    for (int i = 0; i < 120; ++i) all.push_back(incidentAt(i));
    // Saved newest first, so the order must come from the timestamps, not from insertion.
    for (int i = 119; i >= 0; --i) logger->save(all[static_cast<std::size_t>(i)]);
    main.runUntilIdle();

    std::vector<std::size_t> batchSizes;
    std::vector<Incident> drained;
    for (int pass = 0; pass < 4; ++pass) {
        auto batch = runToEnd(main, logger->fetchPendingIncidents());
        batchSizes.push_back(batch.size());
        std::vector<Uuid> ids;
        for (const auto& incident : batch) ids.push_back(incident.id);
        drained.insert(drained.end(), batch.begin(), batch.end());
        runToEnd(main, logger->deleteSyncedIncidents(ids));
    }
    EXPECT_EQ(batchSizes, (std::vector<std::size_t>{50, 50, 20, 0}));
    EXPECT_EQ(drained, all);
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(IncidentLoggerTest, SavingAKnownIdReplacesTheRow) {
    auto logger = makeLogger(dataDir());
    Incident incident = incidentAt(0);
    logger->save(incident);
    incident.actionTaken = IncidentAction::ignore;
    incident.ruleId = "rule-9";
    incident.appName = "Terminal";
    logger->save(incident);
    main.runUntilIdle();

    EXPECT_EQ(runToEnd(main, logger->fetchPendingIncidents()), std::vector<Incident>{incident});
    RawDb raw(logger->databasePath());
    EXPECT_EQ(raw.rows("SELECT count(*) FROM incident"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(IncidentLoggerTest, DeleteTakesOnlyTheListedRowsAndAnEmptyListDoesNothing) {
    auto logger = makeLogger(dataDir());
    const Incident a = incidentAt(0), b = incidentAt(1), c = incidentAt(2);
    for (const auto& incident : {a, b, c}) logger->save(incident);
    main.runUntilIdle();

    runToEnd(main, logger->deleteSyncedIncidents({}));
    runToEnd(main, logger->deleteSyncedIncidents({a.id, c.id, Uuid::random()}));
    EXPECT_EQ(runToEnd(main, logger->fetchPendingIncidents()), std::vector<Incident>{b});
    EXPECT_TRUE(telemetry.wasCleared("DB_Remove_Incidents"));
    EXPECT_TRUE(telemetry.wasCleared("DB_Fetch_Pending"));
}

TEST_F(IncidentLoggerTest, UnusableFolderFailsSetupOnceThenEveryOperationSaysNotInitialized) {
    std::ofstream(temp.path() / "blocker") << "a file where a folder should be";
    auto logger = makeLogger(temp.path() / "blocker" / "Ferrowline");
    EXPECT_FALSE(logger->isInitialized());

    const auto critical = console.linesStartingWith("❌ Critical: Failed to setup Lodestore database: ");
    ASSERT_EQ(critical.size(), 1u);
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_EQ(telemetry.reports()[0].phase, "IncidentLogger_Lodestore_Setup");
    EXPECT_EQ("❌ Critical: " + telemetry.reports()[0].message, critical[0]);

    console.clear();
    logger->save(incidentAt(0));
    logger->save(incidentAt(1));
    EXPECT_TRUE(runToEnd(main, logger->fetchPendingIncidents()).empty());
    runToEnd(main, logger->deleteSyncedIncidents({Uuid::random()}));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "⚠️ [Incident Logger] Database not initialized. Cannot save.",
                                   "⚠️ [Incident Logger] Database not initialized. Cannot save.",
                                   "⚠️ [Incident Logger] Database not initialized. Skipping fetch.",
                               }));
    EXPECT_EQ(telemetry.reports().size(), 1u);
}

TEST_F(IncidentLoggerTest, AFileThatIsNotADatabaseFailsSetupAndIsLeftAsItIs) {
    fs::create_directories(dataDir());
    fs::permissions(dataDir(), fs::perms::owner_all);
    const std::string garbage(4096, '\x5a');
    std::ofstream(dataDir() / "ferrowline.sqlite", std::ios::binary) << garbage;

    auto logger = makeLogger(dataDir());
    EXPECT_FALSE(logger->isInitialized());
    const auto critical = console.linesStartingWith("❌ Critical: Failed to setup Lodestore database: ");
    ASSERT_EQ(critical.size(), 1u) << ::testing::PrintToString(console.lines());
    EXPECT_NE(critical[0].find("not a database"), std::string::npos) << critical[0];
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_EQ(telemetry.reports()[0].phase, "IncidentLogger_Lodestore_Setup");
    EXPECT_TRUE(telemetry.clearedPrefixes().empty());

    // Nothing is written over it, and nothing pretends to be stored.
    logger->save(incidentAt(0));
    main.runUntilIdle();
    EXPECT_TRUE(runToEnd(main, logger->fetchPendingIncidents()).empty());
    EXPECT_TRUE(console.contains("⚠️ [Incident Logger] Database not initialized. Cannot save."));
    std::ifstream in(dataDir() / "ferrowline.sqlite", std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, garbage);
}

TEST_F(IncidentLoggerTest, StatementFailuresPrintTheirLinesAndReportTimedMessages) {
    auto logger = makeLogger(dataDir());
    RawDb(logger->databasePath()).exec("DROP TABLE incident");

    logger->save(incidentAt(0));
    main.runUntilIdle();
    EXPECT_TRUE(runToEnd(main, logger->fetchPendingIncidents()).empty());
    runToEnd(main, logger->deleteSyncedIncidents({Uuid::random()}));

    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "❌ [Incident Logger] Failed to save incident: no such table: incident",
                                   "❌[Incident Logger] Failed to fetch pending incidents: no such table: incident",
                                   "❌ [Incident Logger] Failed to delete synced incidents: no such table: incident",
                               }));
    using R = RecordingTelemetryReporter::Report;
    EXPECT_EQ(telemetry.reports(), (std::vector<R>{
                                       {"Failed after 0.000s. Error: no such table: incident", "DB_Save_Incident"},
                                       {"Failed after 0.000s. Error: no such table: incident", "DB_Fetch_Pending"},
                                       {"Failed after 0.000s. Error: no such table: incident", "DB_Remove_Incidents"},
                                   }));
}

TEST_F(IncidentLoggerTest, WorksWithTheDatabaseOnItsOwnThread) {
    RunLoopExecutor loop;
    SerialQueue dbQueue("test.incidents.db");
    IncidentLogger logger(dataDir(), loop, dbQueue, telemetry, console);
    const Incident incident = incidentAt(0);
    logger.save(incident);

    // The save reaches the queue first; the fetch queued behind it there sees the row.
    auto handle = spawn(loop, logger.fetchPendingIncidents());
    ASSERT_TRUE(loop.runUntil([&] { return handle.done(); }, 10s));
    EXPECT_EQ(handle.get(), std::vector<Incident>{incident});
}

}  // namespace
}  // namespace fl
