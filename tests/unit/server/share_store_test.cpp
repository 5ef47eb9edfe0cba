/*
 * Checks ShareStore against an in-memory database with a movable clock: a share can be taken once,
 * it expires exactly at the end of its lifetime, and parseShare rejects bodies whose fields are
 * missing, badly sized or over the size cap before anything is stored.
 */
#include "server/share_store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

// Mixing in StoreFixture gives each test its own migrated in-memory database and a clock it moves
// by hand, and the store is built on both.
class ShareStoreTest : public ::testing::Test, protected test::StoreFixture {
protected:
    // A one-hour lifetime and a 1024-byte cap; the upload test uses its own smaller policy.
    ShareStore store{*db, clock(), SharePolicy{3600s, 1024}};
    ShareRecord record{"AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAA", std::nullopt};
};

TEST_F(ShareStoreTest, AShareIsTakenOnceOnly) {
    const auto id = store.create(record, 1);
    EXPECT_TRUE(isDocumentId(id));
    const auto taken = store.take(id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ciphertext, record.ciphertext);
    EXPECT_EQ(taken->iv, record.iv);
    // take deletes the share as it returns it, so the second take of the same id gets nothing.
    EXPECT_FALSE(store.take(id));
}

TEST_F(ShareStoreTest, AShareExpiresAtTheEndOfItsLifetime) {
    const auto kept = store.create(record, 1);
    const auto lost = store.create(record, 1);
    // Both shares are created at the same instant. One millisecond before the hour, the first can
    // still be taken.
    advance(3600s - 1ms);
    EXPECT_TRUE(store.take(kept));
    // At exactly one hour the second is gone, so the lifetime's end is exclusive.
    advance(1ms);
    EXPECT_FALSE(store.take(lost));
}

TEST_F(ShareStoreTest, UploadsAreCheckedBeforeStorage) {
    // With a 32-byte cap, 40 base64 characters (30 bytes) fit and 44 characters (33 bytes) do not.
    const SharePolicy policy{3600s, 32};
    struct Case {
        nlohmann::json body;
        bool ok;
    };
    const std::vector<Case> cases{
        {{{"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"iv", "AAAAAAAAAAAAAAAA"}}, true},
        {{{"ciphertext", std::string(40, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"}}, true},   // 30 bytes
        {{{"ciphertext", std::string(44, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"}}, false},  // 33 bytes: over the cap
        {{{"ciphertext", std::string(48, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"}}, false},  // over the text cap
        {{{"ciphertext", "AAAA"}, {"iv", "AAAAAAAAAAAAAAAA"}}, false},                // shorter than a tag
        {{{"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"iv", "AAAA"}}, false},
        {{{"ciphertext", "AAAAAAAAAAAAAAAAAAAAAA=="}}, false},
        {nlohmann::json::array(), false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh reader, so an error left by one case cannot carry over into the
        // next.
        FieldReader reader(c.body, "");
        EXPECT_EQ(parseShare(policy, reader).has_value(), c.ok) << c.body << " " << reader.error();
        // The reader's state must match the result, so every rejection also leaves an error in the
        // reader, which is printed above when the check fails.
        EXPECT_EQ(reader.ok(), c.ok);
    }
}

}  // namespace
}  // namespace fl::server
