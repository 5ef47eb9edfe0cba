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

TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesIsSlowedToo) {
    // Five times the allowance across addresses, one attempt each.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(throttle.reserve("10.1.0." + std::to_string(i), "alice").allowed);
    const auto next = throttle.reserve("10.1.0.99", "alice");
    EXPECT_FALSE(next.allowed);
    EXPECT_LE(next.retryAfter, 60s);
}

TEST_F(LoginThrottleTest, CountsLiveInTheDatabaseSoANewInstanceSeesThem) {
    for (int i = 0; i < 3; ++i) throttle.reserve("10.0.0.1", "alice");
    LoginThrottle restarted(*db, clock(), ThrottlePolicy{3, 900s, 60s});
    EXPECT_FALSE(restarted.reserve("10.0.0.1", "alice").allowed);
}

}  // namespace
}  // namespace fl::server
