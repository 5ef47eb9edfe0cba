#include "incidents/incident_migrations.h"

#include "incidents/sqlite_database.h"

namespace fl {

MigrationRunner incidentMigrations() {
    MigrationRunner runner;
    // "id" holds the UUID's 16 raw bytes; "timestamp" fixed-width UTC text so that text order is time order.
    runner.add({"v1", [](SqliteDatabase& db) {
                    db.execute(R"sql(CREATE TABLE "incident" (
  "id" TEXT PRIMARY KEY,
  "ruleId" TEXT,
  "appName" TEXT NOT NULL,
  "actionTaken" TEXT NOT NULL,
  "timestamp" DATETIME NOT NULL,
  "snippetHash" TEXT NOT NULL,
  "metadata" TEXT NOT NULL,
  "synced" BOOLEAN NOT NULL DEFAULT false
))sql");
                }});
    return runner;
}

}  // namespace fl
