#pragma once

#include "server/database.h"
#include "server/migrations.h"
#include "server/sqlite_database.h"
#include "server/server_clock.h"

#include <memory>

namespace fl::server::test {

// An in-memory database with the full schema and a clock the test moves.
struct StoreFixture {
    StoreFixture() : db(std::make_unique<SqliteDatabase>(":memory:")) { runMigrations(*db, serverMigrations()); }

    NowFn clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds d) { now += d; }

    std::unique_ptr<Database> db;
    WallTime now = fromMillis(1'767'225'600'000);
};

}  // namespace fl::server::test
