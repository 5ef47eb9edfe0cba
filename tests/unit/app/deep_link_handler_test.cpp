#include "app/deep_link_handler.h"
#include "app/notification_hub.h"
#include "app/url_components.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_services.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

using namespace std::chrono_literals;

struct DeepLinkWorld {
    VirtualExecutor ex;
    CapturingConsole console;
    sim::SimAlerts alerts{ex};
    NotificationHub hub;
    SignInStates states{ex};
    std::vector<nlohmann::json> received;
    Subscription sub = hub.subscribe("ferrowTokenReceived", [this](const nlohmann::json& info) { received.push_back(info); });
    DeepLinkHandler handler{console, alerts, hub, states};

    // The sign-in page was opened just now: the value it carried.
    std::string openedNow() { return states.issue(); }
};

// "STATE" in a test link stands for the value the agent issued.
std::string withState(std::string url, const std::string& state) {
    if (const auto at = url.find("STATE"); at != std::string::npos) url.replace(at, 5, state);
    return url;
}

TEST(DeepLinks, WhichLinksAreUsedAndWhatTheyCarry) {
    struct Case {
        std::vector<std::string> urls;
        std::optional<nlohmann::json> posted;
        std::optional<std::string> line;
    };
    const std::string yes = "\U0001F517 [DeepLink] Token Received. Refresh Token Present: true";
    const std::string no = "\U0001F517 [DeepLink] Token Received. Refresh Token Present: false";
    const std::vector<Case> cases = {
        {{"ferrowline://auth?token=abc&refreshToken=def&state=STATE"},
         nlohmann::json{{"token", "abc"}, {"refreshToken", "def"}}, yes},
        {{"ferrowline://auth?state=STATE&token=abc"}, nlohmann::json{{"token", "abc"}}, no},
        {{"ferrowline:?refreshToken=def"}, std::nullopt, std::nullopt},
        {{"ferrowline://x/y?token=a%2Bb%3D&token=second&state=STATE"}, nlohmann::json{{"token", "a+b="}}, no},
        {{"ferrowline://auth?token=abc&refreshToken&state=STATE"}, nlohmann::json{{"token", "abc"}}, no},
        {{"ferrowline://auth?token=a+b&state=STATE#frag"}, nlohmann::json{{"token", "a+b"}}, no},
        {{"ferrowline://auth?token"}, std::nullopt, std::nullopt},
        {{"ferrowline://auth?token="}, std::nullopt, std::nullopt},
        {{"ferrowline://auth?token=%zz"}, std::nullopt, std::nullopt},
        {{"ferrowline://auth?token=a b"}, std::nullopt, std::nullopt},
        {{"Ferrowline://auth?token=abc"}, std::nullopt, std::nullopt},
        {{"https://evil.example/?token=abc"}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
        {{"https://example.com/", "ferrowline://auth?token=abc"}, std::nullopt, std::nullopt},
        {{"ferrowline://auth?token=first&state=STATE", "ferrowline://auth?token=second"},
         nlohmann::json{{"token", "first"}}, no},
    };
    for (const auto& c : cases) {
        DeepLinkWorld w;
        const std::string state = w.openedNow();
        std::vector<std::string> urls;
        for (const auto& u : c.urls) urls.push_back(withState(u, state));
        w.handler.openURLs(urls);
        w.ex.runUntilIdle();
        const std::string name = c.urls.empty() ? "(none)" : c.urls.front();
        if (c.posted) {
            ASSERT_EQ(w.received.size(), 1u) << name;
            EXPECT_EQ(w.received[0], *c.posted) << name;
        } else {
            EXPECT_TRUE(w.received.empty()) << name;
        }
        if (c.line) {
            EXPECT_EQ(w.console.lines(), std::vector<std::string>{*c.line}) << name;
        } else {
            EXPECT_TRUE(w.console.lines().empty()) << name;
        }
        EXPECT_TRUE(w.alerts.shown().empty()) << name;
    }
}

TEST(DeepLinks, ALinkWithTheStateOfARecentSignInPageIsUsedAtOnce) {
    for (Duration age : {Duration::zero(), Duration(9min), Duration(10min)}) {
        DeepLinkWorld w;
        const std::string state = w.openedNow();
        w.ex.advance(age);
        w.handler.openURLs({"ferrowline://auth?token=abc&state=" + state});
        EXPECT_EQ(w.received.size(), 1u);
        EXPECT_TRUE(w.alerts.shown().empty());
    }
}

TEST(SignInStates, AddsAFreshValueToTheSignInPagesAddress) {
    VirtualExecutor ex;
    SignInStates states(ex);
    const std::string first = states.addTo("http://127.0.0.1:8787/auth/login");
    ASSERT_TRUE(first.starts_with("http://127.0.0.1:8787/auth/login?state="));
    const std::string value = first.substr(first.find('=') + 1);
    EXPECT_EQ(value.size(), 32u);
    EXPECT_TRUE(states.addTo("https://x/login?next=a#top").starts_with("https://x/login?next=a&state="));
    EXPECT_TRUE(states.addTo("https://x/login?next=a#top").ends_with("#top"));
    EXPECT_NE(states.issue(), states.issue());
    EXPECT_TRUE(states.consume(value));
    EXPECT_FALSE(states.consume(value));
    EXPECT_FALSE(states.consume(""));
}

TEST(DeepLinks, AnUnrequestedLinkWaitsForTheUserAndIsUsedOnlyWhenConfirmed) {
    struct Case {
        const char* name;
        const char* state;  // what the link carries; "ISSUED" is the value the agent gave out
        Duration age;
        int button;
        bool used;
    };
    for (const Case& c : {Case{"no state, confirmed", nullptr, Duration::zero(), 0, true},
                          Case{"no state, declined", nullptr, Duration::zero(), 1, false},
                          Case{"foreign state, declined", "0123456789abcdef0123456789abcdef", Duration::zero(), 1, false},
                          Case{"issued 10 min 1 s ago, confirmed", "ISSUED", 10min + 1s, 0, true},
                          Case{"issued an hour ago, declined", "ISSUED", 1h, 1, false}}) {
        DeepLinkWorld w;
        const std::string issued = w.openedNow();
        w.ex.advance(c.age);
        std::string url = "ferrowline://auth?token=abc&refreshToken=r";
        if (c.state) url += "&state=" + (std::string(c.state) == "ISSUED" ? issued : std::string(c.state));
        w.handler.openURLs({url});
        w.ex.runUntilIdle();
        EXPECT_TRUE(w.received.empty()) << c.name;
        auto shown = w.alerts.last();
        ASSERT_TRUE(shown.has_value()) << c.name;
        EXPECT_EQ(shown->request.title, DeepLinkHandler::CONFIRM_TITLE);
        EXPECT_EQ(shown->request.buttons, (std::vector<std::string>{"Sign In", "Cancel"}));
        // The secret itself never appears in the alert.
        EXPECT_EQ(shown->request.message.find("abc"), std::string::npos);

        ASSERT_TRUE(w.alerts.answer(shown->id, c.button));
        w.ex.runUntilIdle();
        EXPECT_EQ(w.received.size(), c.used ? 1u : 0u) << c.name;
        if (c.used) {
            EXPECT_EQ(w.received[0], (nlohmann::json{{"token", "abc"}, {"refreshToken", "r"}}));
        }
        EXPECT_EQ(w.console.contains("[DeepLink] Sign-in link declined."), !c.used) << c.name;
    }
}

TEST(UrlComponents, ParsesSchemeAndQueryItems) {
    auto parts = UrlComponents::parse("ferrowline://auth/callback?a=1&b&c=%41&=x");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "ferrowline");
    EXPECT_EQ(parts->queryItems, (std::vector<QueryItem>{{"a", "1"}, {"b", std::nullopt}, {"c", "A"}, {"", "x"}}));
    for (const char* bad : {"no-scheme-here", ":x", "1abc:x", "a_b:x", "ferrowline://x?t=%4"}) {
        EXPECT_FALSE(UrlComponents::parse(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace fl
