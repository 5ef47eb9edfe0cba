/*
 * Checks AccountStore against the fixture's database and clock, which only moves when a test calls
 * advance. It covers adding users and checking passwords, when access tokens expire, renewal
 * inside the refresh window, reuse of a retired token, the absolute session lifetime, listing and
 * revoking sessions, and password changes. Most tests start from signedIn, which adds alice and
 * opens one session. Expiry boundaries are probed to the millisecond on each side.
 */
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
    // Access tokens last one hour and the refresh window thirty days. With this policy a listed
    // session spans exactly thirty days from creation, as the listing test checks.
    AccountStore store{*db, clock(), TokenPolicy{3600s, 30 * 24h}, fastHasher()};

    // EXPECT_EQ only records a failure if alice already exists, while authenticate is dereferenced
    // and so must succeed here.
    std::string signedIn() {
        EXPECT_EQ(store.addUser("alice", "pw"), AddUserResult::created);
        return store.createSession(*store.authenticate("alice", "pw")).accessToken;
    }
};

// Names are refused for containing a space and passwords for being empty. authenticate is
// case-sensitive on the password and fails for an unknown name.
TEST_F(AccountStoreTest, PasswordsAreCheckedAndUserNamesAreUnique) {
    EXPECT_EQ(store.addUser("alice", "pw"), AddUserResult::created);
    EXPECT_EQ(store.addUser("alice", "other"), AddUserResult::exists);
    EXPECT_EQ(store.addUser("a b", "pw"), AddUserResult::invalidName);
    EXPECT_EQ(store.addUser("bob", ""), AddUserResult::invalidPassword);
    EXPECT_TRUE(store.authenticate("alice", "pw"));
    EXPECT_FALSE(store.authenticate("alice", "PW"));
    EXPECT_FALSE(store.authenticate("nobody", "pw"));
}

// Validity is half-open: the token still validates at 3600s minus 1ms and is refused at exactly
// 3600s. Strings the store never issued are refused too.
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

// refresh accepts an access token long past its one-hour expiry, up to 30 days minus 1ms after
// sign-in, and the new token names the same user. The second session starts at that moment and is
// refused exactly 30 days later, at the window's end.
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

// Each renewal returns a different token, retires the one presented and keeps the sessionId.
// Presenting a retired token again ends the session: its newest token stops validating and
// refreshing, and alice has no sessions listed.
TEST_F(AccountStoreTest, RenewalRetiresTheOldTokenAndKeepsTheSession) {
    const auto token = signedIn();
    const auto session = store.validateAccess(token)->sessionId;
    const auto fresh = store.refresh(token);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, token);
    EXPECT_FALSE(store.validateAccess(token));
    EXPECT_EQ(store.validateAccess(*fresh)->sessionId, session);
    const auto next = store.refresh(*fresh);
    ASSERT_TRUE(next);

    // The first token again: someone holds a copy, so the whole sign-in ends.
    EXPECT_FALSE(store.refresh(token));
    EXPECT_FALSE(store.validateAccess(*next));
    EXPECT_FALSE(store.refresh(*next));
    EXPECT_TRUE(store.listSessions("alice").empty());
}

TEST_F(AccountStoreTest, ASessionEndsAtItsLifetimeFromSignInHoweverOftenItWasRenewed) {
    // The third TokenPolicy value bounds the session from sign-in. Six daily renewals reach day 6,
    // and the token still works at 7 days minus 1ms. At exactly 7 days it fails, although its own
    // 48h life would run to day 8.
    AccountStore shortLived{*db, clock(), TokenPolicy{48h, 30 * 24h, 7 * 24h}, fastHasher()};
    auto token = shortLived.createSession(*[&] {
        EXPECT_EQ(shortLived.addUser("bob", "pw"), AddUserResult::created);
        return shortLived.authenticate("bob", "pw");
    }()).accessToken;
    for (int day = 0; day < 6; ++day) {
        advance(24h);
        auto fresh = shortLived.refresh(token);
        ASSERT_TRUE(fresh) << day;
        token = *fresh;
    }
    advance(24h - 1ms);
    EXPECT_TRUE(shortLived.validateAccess(token));
    advance(1ms);
    EXPECT_FALSE(shortLived.validateAccess(token));
    EXPECT_FALSE(shortLived.refresh(token));
}

// alice holds two sessions and bob one. Listing with nullopt returns every user's sessions.
TEST_F(AccountStoreTest, SessionsAreListedPerUserAndRevokedOneOrAll) {
    const auto first = signedIn();
    const auto second = store.createSession(*store.authenticate("alice", "pw")).accessToken;
    ASSERT_EQ(store.addUser("bob", "pw"), AddUserResult::created);
    const auto bobs = store.createSession(*store.authenticate("bob", "pw")).accessToken;

    const auto alice = store.listSessions("alice");
    ASSERT_EQ(alice.size(), 2u);
    EXPECT_EQ(alice[0].endsAt - alice[0].createdAt, 30 * 24h);
    EXPECT_EQ(store.listSessions(std::nullopt).size(), 3u);

    // A session is revoked only when it belongs to the named user. Revoking all of alice's
    // sessions then counts 1, because the first is already gone, and bob's token is untouched.
    EXPECT_EQ(store.revokeSessions("bob", alice[0].id), 0u) << "a session id of another user ends nothing";
    EXPECT_EQ(store.revokeSessions("alice", alice[0].id), 1u);
    EXPECT_FALSE(store.validateAccess(first));
    EXPECT_TRUE(store.validateAccess(second));
    EXPECT_EQ(store.revokeSessions("alice", std::nullopt), 1u);
    EXPECT_FALSE(store.validateAccess(second));
    EXPECT_TRUE(store.validateAccess(bobs));
}

// setPassword ends every existing session, so even refresh is refused, and only the new password
// authenticates. It returns false for an unknown user.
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
