#include "server/login_throttle.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

struct LoginThrottleTest : test::StoreFixture, ::testing::Test {
    LoginThrottle throttle{*db, clock(), ThrottlePolicy{3, 900s, 60s}};
};

TEST_F(LoginThrottleTest, PastTheAllowanceEachAttemptWaitsADoublingDelayCappedAtTheCeiling) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.reserve("10.0.0.1", "alice").allowed) << i;
    // Every reservation counted as a failure: the fourth waits one second, then two, four...
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 8; ++i) {
        const auto refused = throttle.reserve("10.0.0.1", "alice");
        ASSERT_FALSE(refused.allowed);
        waits.push_back(refused.retryAfter);
        advance(refused.retryAfter);
        EXPECT_TRUE(throttle.reserve("10.0.0.1", "alice").allowed);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    // Other people at the same office address are not held up by alice's guesser.
    EXPECT_TRUE(throttle.reserve("10.0.0.1", "bob").allowed);
}

TEST_F(LoginThrottleTest, ASuccessForgetsTheNamesFailuresAndTheWindowForgetsEverything) {
    for (int i = 0; i < 3; ++i) throttle.reserve("10.0.0.1", "alice");
    throttle.succeeded("10.0.0.1", "alice");
    EXPECT_TRUE(throttle.reserve("10.0.0.1", "alice").allowed);

    for (int i = 0; i < 3; ++i) throttle.reserve("10.0.0.2", "carol");
    EXPECT_FALSE(throttle.reserve("10.0.0.2", "carol").allowed);
    advance(900s);
    EXPECT_TRUE(throttle.reserve("10.0.0.2", "carol").allowed);
}

TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesSlowsOnlyTheClientsThatFailed) {
    // Five times the allowance across addresses, one attempt each: the name's count is full.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(throttle.reserve("10.1.0." + std::to_string(i), "alice").allowed);
    // Each guessing address waits for its next attempt...
    const auto again = throttle.reserve("10.1.0.3", "alice");
    EXPECT_FALSE(again.allowed);
    EXPECT_LE(again.retryAfter, 60s);
    // ...while an address that never failed is checked, once: its failure makes it one of them.
    EXPECT_TRUE(throttle.reserve("10.1.0.99", "alice").allowed);
    EXPECT_FALSE(throttle.reserve("10.1.0.99", "alice").allowed);
    // The owner's browser, known from an earlier sign-in, is held back only by its own failures,
    // even from an address that guessed.
    EXPECT_TRUE(throttle.reserve("10.1.0.3", "alice", std::string("device-1")).allowed);
    throttle.succeeded("10.1.0.3", "alice", std::string("device-1"));
    EXPECT_TRUE(throttle.reserve("10.1.0.3", "alice", std::string("device-1")).allowed);
    // Another name from a clean address is untouched.
    EXPECT_TRUE(throttle.reserve("10.1.0.200", "bob").allowed);
}

TEST_F(LoginThrottleTest, ABrowserKnownBeforeStillWaitsPastItsOwnAllowance) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.reserve("10.0.0.1", "alice", std::string("device-1")).allowed);
    EXPECT_FALSE(throttle.reserve("10.0.0.9", "alice", std::string("device-1")).allowed) << "its count follows it";
    EXPECT_TRUE(throttle.reserve("10.0.0.1", "alice", std::string("device-2")).allowed);
}

TEST_F(LoginThrottleTest, CountsLiveInTheDatabaseSoANewInstanceSeesThem) {
    for (int i = 0; i < 3; ++i) throttle.reserve("10.0.0.1", "alice");
    LoginThrottle restarted(*db, clock(), ThrottlePolicy{3, 900s, 60s});
    EXPECT_FALSE(restarted.reserve("10.0.0.1", "alice").allowed);
}

}  // namespace
}  // namespace fl::server
