#include "server/login_throttle.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

TEST(LoginThrottle, BlocksAfterTooManyFailuresUntilTheWindowPasses) {
    WallTime now = fromMillis(1'000'000);
    LoginThrottle throttle([&] { return now; }, ThrottlePolicy{3, 300s});
    for (int i = 0; i < 2; ++i) throttle.recordFailure("10.0.0.1", "alice");
    EXPECT_FALSE(throttle.isBlocked("10.0.0.1", "alice"));
    throttle.recordFailure("10.0.0.1", "alice");
    EXPECT_TRUE(throttle.isBlocked("10.0.0.1", "alice"));
    EXPECT_TRUE(throttle.isBlocked("10.0.0.2", "alice")) << "the name is blocked from any address";
    EXPECT_TRUE(throttle.isBlocked("10.0.0.1", "bob")) << "the address is blocked for any name";
    EXPECT_FALSE(throttle.isBlocked("10.0.0.2", "bob"));
    now += 300s - 1ms;
    EXPECT_TRUE(throttle.isBlocked("10.0.0.1", "alice"));
    now += 1ms;
    EXPECT_FALSE(throttle.isBlocked("10.0.0.1", "alice"));
}

TEST(LoginThrottle, ASuccessClearsTheNameButNotTheAddress) {
    WallTime now = fromMillis(1'000'000);
    LoginThrottle throttle([&] { return now; }, ThrottlePolicy{2, 300s});
    throttle.recordFailure("10.0.0.1", "alice");
    throttle.recordFailure("10.0.0.9", "alice");
    throttle.recordSuccess("alice");
    EXPECT_FALSE(throttle.isBlocked("10.0.0.5", "alice"));
    throttle.recordFailure("10.0.0.1", "bob");
    EXPECT_TRUE(throttle.isBlocked("10.0.0.1", "carol"));
}

}  // namespace
}  // namespace fl::server
