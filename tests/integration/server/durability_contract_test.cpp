#include "server_fixture.h"

#include "secure_share/secret_encryption.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;

json incident(int n, const std::string& app) {
    char id[64];
    std::snprintf(id, sizeof id, "0190A2B4-0000-7000-8000-%012d", n);
    return {{"id", id},
            {"appName", app},
            {"actionTaken", "Blocked submission"},
            {"timestamp", "2025-01-31T09:15:00Z"},
            {"snippetHash", std::string(64, 'a')},
            {"metadata", "{}"},
            {"synced", false}};
}

// Makes the server's own database refuse one kind of write, as a full disk or a broken file would.
void refuseIncidentsFrom(const std::filesystem::path& db, const std::string& app) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sqlite3_busy_timeout(handle, 5000);
    const std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON incidents WHEN NEW.app_name = '" + app +
                            "' BEGIN SELECT RAISE(ABORT, 'write refused'); END;";
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

TEST_F(ServerTest, ABatchThatCannotBeStoredIsNotAcknowledgedAndLeavesNothingBehind) {
    refuseIncidentsFrom(dataDir() / "ferrowline-server.sqlite", "Refused");
    auto failed = postJson("/api/sync/logs", json{incident(1, "Chat"), incident(2, "Refused"), incident(3, "Chat")});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500) << "the agent keeps the batch and sends it again";
    EXPECT_TRUE(bodyOf(failed)["error"].is_string());
    EXPECT_TRUE(adminList("incidents").empty()) << "no half batch";

    auto retried = postJson("/api/sync/logs", json{incident(1, "Chat"), incident(3, "Chat")});
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200);
    EXPECT_EQ(adminList("incidents").size(), 2u);
}

TEST_F(ServerTest, ConcurrentReadersOfOneShareGetItOnceBetweenThem) {
    auto sealed = std::get<CryptoProvider::Sealed>(CryptoProvider::encrypt("only once"));
    const auto id = bodyOf(postJson("/api/secret-shares", json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}}))
                        ["document_id"].get<std::string>();
    std::atomic<int> opened{0};
    std::atomic<int> gone{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            auto c = server->client();
            auto res = c.Get(("/api/secret-shares/" + id).c_str());
            if (res && res->status == 200) ++opened;
            if (res && res->status == 404) ++gone;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(gone.load(), 7);
}

}  // namespace
}  // namespace fl::test
