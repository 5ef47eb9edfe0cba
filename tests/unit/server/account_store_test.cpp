#include "server/account_store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

// Cheap scrypt parameters: these tests are about tokens, not the KDF's cost.
PasswordHasher fastHasher() { return PasswordHasher(ScryptParams{10, 8, 1}); }

class AccountStoreTest : public ::testing::Test, protected test::StoreFixture {
protected:
    AccountStore store{*db, clock(), TokenPolicy{3600s, 30 * 24h}, fastHasher()};

    std::string signedIn() {
        EXPECT_EQ(store.addUser("alice", "pw"), AddUserResult::created);
        return store.createSession(*store.authenticate("alice", "pw")).accessToken;
    }
};

TEST_F(AccountStoreTest, PasswordsAreCheckedAndUserNamesAreUnique) {
    EXPECT_EQ(store.addUser("alice", "pw"), AddUserResult::created);
    EXPECT_EQ(store.addUser("alice", "other"), AddUserResult::exists);
    EXPECT_EQ(store.addUser("a b", "pw"), AddUserResult::invalidName);
    EXPECT_EQ(store.addUser("bob", ""), AddUserResult::invalidPassword);
    EXPECT_TRUE(store.authenticate("alice", "pw"));
    EXPECT_FALSE(store.authenticate("alice", "PW"));
    EXPECT_FALSE(store.authenticate("nobody", "pw"));
}

TEST_F(AccountStoreTest, AnAccessTokenWorksUntilItsExpiryAndNotAtIt) {
    const auto token = signedIn();
    EXPECT_TRUE(store.validateAccess(token));
    advance(3600s - 1ms);
    EXPECT_TRUE(store.validateAccess(token));
    advance(1ms);
    EXPECT_FALSE(store.validateAccess(token));
    EXPECT_FALSE(store.validateAccess(""));
    EXPECT_FALSE(store.validateAccess(std::string(64, '0')));
}

TEST_F(AccountStoreTest, AnExpiredTokenRenewsInsideItsRefreshWindowAndNotAtItsEnd) {
    const auto token = signedIn();
    advance(30 * 24h - 1ms);
    const auto fresh = store.refresh(token);
    ASSERT_TRUE(fresh);
    const auto who = store.validateAccess(*fresh);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->username, "alice");

    const auto second = store.createSession(*store.authenticate("alice", "pw")).accessToken;
    advance(30 * 24h);
    EXPECT_FALSE(store.refresh(second));
}

TEST_F(AccountStoreTest, RenewalRetiresTheOldTokenAndKeepsTheSession) {
    const auto token = signedIn();
    const auto session = store.validateAccess(token)->sessionId;
    const auto fresh = store.refresh(token);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, token);
    EXPECT_FALSE(store.validateAccess(token));
    EXPECT_FALSE(store.refresh(token));
    EXPECT_EQ(store.validateAccess(*fresh)->sessionId, session);
}

TEST_F(AccountStoreTest, ANewPasswordEndsEverySessionOfThatUser) {
    const auto token = signedIn();
    EXPECT_TRUE(store.setPassword("alice", "new"));
    EXPECT_FALSE(store.validateAccess(token));
    EXPECT_FALSE(store.refresh(token));
    EXPECT_FALSE(store.authenticate("alice", "pw"));
    EXPECT_TRUE(store.authenticate("alice", "new"));
    EXPECT_FALSE(store.setPassword("nobody", "x"));
}

}  // namespace
}  // namespace fl::server
