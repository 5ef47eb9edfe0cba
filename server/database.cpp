/*
 * Applies migrations once per database and lists the applied ids. The whole run holds one
 * connection through Database::withConnection, inside lockSchema and unlockSchema. Each migration
 * commits in the same transaction as its row in schema_migrations, so a failing migration leaves
 * no record and stops the run with its error.
 */
#include "server/database.h"

#include <chrono>

namespace fl::server {

void runMigrations(Database& db, const std::vector<Migration>& migrations) {
    db.withConnection([&](Connection& c) {
        // Two instances starting together: the second waits here, then finds everything applied.
        db.lockSchema(c);
        try {
            c.begin();
            // The bookkeeping table is committed on its own, before any migration, so every check
            // below can query it.
            c.exec("CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at BIGINT NOT NULL)");
            c.commit();
            // One timestamp in seconds is taken for the whole run, so all migrations applied by
            // one call record the same applied_at.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            for (const auto& m : migrations) {
                c.begin();
                try {
                    bool applied = false;
                    {
                        Statement check(c, "SELECT 1 FROM schema_migrations WHERE id = ?");
                        check.bind(1, m.id);
                        applied = check.step();
                    }
                    if (!applied) {
                        m.apply(c);
                        Statement mark(c, "INSERT INTO schema_migrations (id, applied_at) VALUES (?, ?)");
                        mark.bind(1, m.id).bind(2, static_cast<std::int64_t>(now));
                        mark.step();
                    }
                    c.commit();
                } catch (...) {
                    // An error from the rollback is swallowed so that the migration's own
                    // exception reaches the caller.
                    try {
                        c.rollback();
                    } catch (...) {
                    }
                    throw;
                }
            }
        } catch (...) {
            // The schema lock is released on every failure path, and an error from that release is
            // swallowed so that the original exception is rethrown.
            try {
                db.unlockSchema(c);
            } catch (...) {
            }
            throw;
        }
        db.unlockSchema(c);
    });
}

std::vector<std::string> appliedMigrations(Database& db) {
    return db.read([](Connection& c) {
        std::vector<std::string> ids;
        // Ids begin with their sequence number.
        Statement s(c, "SELECT id FROM schema_migrations ORDER BY id");
        while (s.step()) ids.push_back(s.text(0));
        return ids;
    });
}

}  // namespace fl::server
