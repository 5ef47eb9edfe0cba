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
    // What the observer holds shows whether the hub still keeps it.
    auto held = std::make_shared<int>(0);
    Subscription s;
    {
        NotificationHub hub;
        s = hub.subscribe("x", [held](const nlohmann::json&) { ++*held; });
        hub.post("x");
        EXPECT_EQ(*held, 1);
        EXPECT_EQ(held.use_count(), 2);
    }
    // The hub's end released the observer; the subscription no longer reaches anything.
    EXPECT_EQ(held.use_count(), 1);
    s.reset();  // must not touch the freed hub
    s.reset();
    EXPECT_EQ(*held, 1);

    // A new hub starts empty: the old subscription's end does not reach it either.
    NotificationHub next;
    auto kept = next.subscribe("x", [held](const nlohmann::json&) { ++*held; });
    next.post("x");
    EXPECT_EQ(*held, 2);
    EXPECT_EQ(next.observerCount("x"), 1u);
}

}  // namespace
}  // namespace fl
