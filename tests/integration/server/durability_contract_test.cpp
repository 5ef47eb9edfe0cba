/*
 * Checks two storage guarantees through the running server fixture. A sync batch that the database
 * refuses part-way must be answered with an error and leave no incidents stored, and the clean
 * remainder can then be sent again and is stored. A secret share read by eight clients at once
 * must be handed to exactly one of them. refuseIncidentsFrom installs a refusing trigger in
 * whichever store backend the fixture uses, so the same test covers SQLite and PostgreSQL.
 */
#include "server_fixture.h"

#include "secure_share/secret_encryption.h"

#include <atomic>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;

// The id ends in n zero-padded to twelve digits (n = 3 gives ...-000000000003), so the same n
// always yields the same incident id.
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
void refuseIncidentsFrom(const TestStore& store, const std::string& app) {
    if (store.kind() == StoreKind::sqlite) {
        // Only inserts whose app_name equals app are aborted; other rows pass untouched.
        store.execute("CREATE TRIGGER refuse BEFORE INSERT ON incidents WHEN NEW.app_name = '" + app +
                      "' BEGIN SELECT RAISE(ABORT, 'write refused'); END;");
    } else {
        // PostgreSQL triggers need a plpgsql function; RETURN NEW lets every other row through.
        store.execute("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                      "IF NEW.app_name = '" + app + "' THEN RAISE EXCEPTION 'write refused'; END IF; RETURN NEW; END $$;"
                      "CREATE TRIGGER refuse BEFORE INSERT ON incidents FOR EACH ROW EXECUTE FUNCTION refuse();");
    }
}

TEST_F(ServerTest, ABatchThatCannotBeStoredIsNotAcknowledgedAndLeavesNothingBehind) {
    refuseIncidentsFrom(store, "Refused");
    // The refused incident sits between two good ones, so a row written before the failure would
    // show up as a leftover.
    auto failed = postJson("/api/sync/logs", json{incident(1, "Chat"), incident(2, "Refused"), incident(3, "Chat")});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500) << "the agent keeps the batch and sends it again";
    EXPECT_TRUE(bodyOf(failed)["error"].is_string());
    EXPECT_TRUE(adminList("incidents").empty()) << "no half batch";

    // Resending ids 1 and 3 succeeds with exactly two rows, so the failed attempt stored nothing
    // that conflicts or duplicates.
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
    // Together 1 + 7 = 8 means every reader got either the share or 404, with no other status.
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(gone.load(), 7);
}

}  // namespace
}  // namespace fl::test
