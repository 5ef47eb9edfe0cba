#include "app/notification_hub.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(NotificationHub, DeliversToObserversOfThatNameInOrderWithTheUserInfo) {
    NotificationHub hub;
    std::vector<std::string> seen;
    auto a = hub.subscribe("ferrowTokenReceived", [&](const nlohmann::json& info) { seen.push_back("a:" + info.dump()); });
    auto b = hub.subscribe("snoozePendingModelUpdate", [&](const nlohmann::json&) { seen.push_back("b"); });
    auto c = hub.subscribe("ferrowTokenReceived", [&](const nlohmann::json&) { seen.push_back("c"); });
    hub.post("ferrowTokenReceived", {{"token", "t"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:{\"token\":\"t\"}", "c"}));
    seen.clear();
    hub.post("applyPendingModelUpdate");
    EXPECT_TRUE(seen.empty());
}

TEST(NotificationHub, AnEndedSubscriptionIsNotCalledEvenWithinTheSamePost) {
    NotificationHub hub;
    int second = 0;
    Subscription b;
    auto a = hub.subscribe("x", [&](const nlohmann::json&) { b.reset(); });
    b = hub.subscribe("x", [&](const nlohmann::json&) { ++second; });
    hub.post("x");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(hub.observerCount("x"), 1u);
    a.reset();
    EXPECT_EQ(hub.observerCount("x"), 0u);
}

TEST(NotificationHub, ASubscriptionMayOutliveTheHub) {
    Subscription s;
    {
        NotificationHub hub;
        s = hub.subscribe("x", [](const nlohmann::json&) {});
    }
    s.reset();  // must not touch the freed hub
    SUCCEED();
}

}  // namespace
}  // namespace fl
