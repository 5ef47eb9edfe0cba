/*
 * Checks which ferrowline sign-in links the deep-link handler uses, and how it treats links this
 * agent never asked for. SignInStates issues single-use state values when the sign-in page is
 * opened; the handler posts a "ferrowTokenReceived" payload on a real notification hub only for a
 * link whose state matches an issued value that is at most 10 minutes old. A link with a usable
 * token but a bad state is counted through onIgnored, announced in one notification with a fixed
 * title and identifier, and logged without any of its tokens. UrlComponents supplies the scheme
 * and query-item parsing that the handler depends on.
 */
#include "app/deep_link_handler.h"
#include "app/notification_hub.h"
#include "app/url_components.h"
#include "agent_fakes.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

using namespace std::chrono_literals;

// received collects every payload the hub delivers, and the two counters show which of the
// handler's callbacks ran.
struct DeepLinkWorld {
    VirtualExecutor ex;
    CapturingConsole console;
    fl::testing::FakeNotifications notifications;
    NotificationHub hub;
    SignInStates states{ex};
    std::vector<nlohmann::json> received;
    Subscription sub = hub.subscribe("ferrowTokenReceived", [this](const nlohmann::json& info) { received.push_back(info); });
    DeepLinkHandler handler{console, notifications, ex, hub, states};
    int ignoredCalls = 0;
    int usedCalls = 0;

    DeepLinkWorld() {
        handler.setOnIgnored([this] { ++ignoredCalls; });
        handler.setOnUsed([this] { ++usedCalls; });
    }

    // The sign-in page was opened just now: the value it carried.
    std::string openedNow() { return states.issue(); }
};

// "STATE" in a test link stands for the value the agent issued.
std::string withState(std::string url, const std::string& state) {
    // Only the first "STATE" is replaced; 5 is its length.
    if (const auto at = url.find("STATE"); at != std::string::npos) url.replace(at, 5, state);
    return url;
}

// The result follows the first URL only: the name must match "ferrowline" exactly, the first token
// item wins, percent escapes are decoded while "+" is kept as is, the fragment is dropped, and a
// valueless refreshToken is left out. A link with no usable token, for example one that is empty,
// has a broken escape or contains a space, is dropped quietly, without the ignored notice and
// whatever its state.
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
        EXPECT_TRUE(w.notifications.posted.empty()) << name;
        EXPECT_EQ(w.ignoredCalls, 0) << name;
    }
}

// Ages of 0, 9 and 10 minutes are all accepted, so the 10-minute limit is inclusive; the next test
// rejects 10 min 1 s.
TEST(DeepLinks, ALinkWithTheStateOfARecentSignInPageIsUsedAtOnce) {
    for (Duration age : {Duration::zero(), Duration(9min), Duration(10min)}) {
        DeepLinkWorld w;
        const std::string state = w.openedNow();
        w.ex.advance(age);
        w.handler.openURLs({"ferrowline://auth?token=abc&state=" + state});
        w.ex.runUntilIdle();
        EXPECT_EQ(w.received.size(), 1u);
        EXPECT_EQ(w.usedCalls, 1);
        EXPECT_TRUE(w.notifications.posted.empty());
    }
}

// addTo appends "?state=", or "&state=" when a query already exists, places it before any
// fragment, and uses a 32-character value; each value is consumed once only, and an empty string
// is never accepted.
TEST(SignInStates, AddsAFreshValueToTheSignInPagesAddress) {
    VirtualExecutor ex;
    SignInStates states(ex);
    const std::string first = states.addTo("http://127.0.0.1:8787/auth/login");
    ASSERT_TRUE(first.starts_with("http://127.0.0.1:8787/auth/login?state="));
    // Taking the text after the first '=' works because the base address contains no '=' of its
    // own.
    const std::string value = first.substr(first.find('=') + 1);
    EXPECT_EQ(value.size(), 32u);
    EXPECT_TRUE(states.addTo("https://x/login?next=a#top").starts_with("https://x/login?next=a&state="));
    EXPECT_TRUE(states.addTo("https://x/login?next=a#top").ends_with("#top"));
    EXPECT_NE(states.issue(), states.issue());
    EXPECT_TRUE(states.consume(value));
    EXPECT_FALSE(states.consume(value));
    EXPECT_FALSE(states.consume(""));
}

// All five cases have a usable token but no valid state, so each must count as exactly one ignored
// link, with the fixed notice and log line and no trace of the token text.
TEST(DeepLinks, ALinkThisAgentDidNotAskForIsIgnoredAndTheUserIsTold) {
    struct Case {
        const char* name;
        const char* state;  // what the link carries; "ISSUED" is the value the agent gave out
        Duration age;       // time since the sign-in page was opened
        bool spentBefore;   // the issued value was already used by an earlier link
    };
    for (const Case& c : {Case{"no state", nullptr, Duration::zero(), false},
                          Case{"empty state", "", Duration::zero(), false},
                          Case{"foreign state", "0123456789abcdef0123456789abcdef", Duration::zero(), false},
                          Case{"issued 10 min 1 s ago", "ISSUED", 10min + 1s, false},
                          Case{"issued value used twice", "ISSUED", Duration::zero(), true}}) {
        DeepLinkWorld w;
        const std::string issued = w.openedNow();
        // Using the value up first makes the link's copy a second use.
        if (c.spentBefore) ASSERT_TRUE(w.states.consume(issued));
        w.ex.advance(c.age);
        std::string url = "ferrowline://auth?token=sekrit-token&refreshToken=sekrit-refresh";
        if (c.state) url += "&state=" + (std::string(c.state) == "ISSUED" ? issued : std::string(c.state));
        w.handler.openURLs({url});
        w.ex.runUntilIdle();
        EXPECT_TRUE(w.received.empty()) << c.name;
        EXPECT_EQ(w.usedCalls, 0) << c.name;
        EXPECT_EQ(w.ignoredCalls, 1) << c.name;
        ASSERT_EQ(w.notifications.posted.size(), 1u) << c.name;
        const auto& told = w.notifications.posted[0];
        EXPECT_EQ(told.title, DeepLinkHandler::IGNORED_TITLE) << c.name;
        EXPECT_EQ(told.identifier, DeepLinkHandler::IGNORED_NOTIFICATION_ID) << c.name;
        EXPECT_EQ(w.console.lines(), std::vector<std::string>{"[DeepLink] Ignored a sign-in link this app did not ask for."})
            << c.name;
        // Nothing of the link's tokens is repeated anywhere.
        EXPECT_EQ(told.body.find("sekrit"), std::string::npos);
        EXPECT_FALSE(w.console.contains("sekrit")) << c.name;
    }
}

// Ignored links neither use up nor cancel the pending value, so the real link still works 9
// minutes after the page was opened.
TEST(DeepLinks, AForeignLinkLeavesThePendingSignInUsableForItsTenMinutes) {
    DeepLinkWorld w;
    const std::string issued = w.openedNow();
    w.ex.advance(1min);
    // Another account's link, and the bogus one, both arrive while the user signs in.
    w.handler.openURLs({"ferrowline://auth?token=other-account&refreshToken=r"});
    w.handler.openURLs({"ferrowline://auth?token=0000"});
    std::string near = issued;
    // Flipping the last character between '0' and '1' always gives a value that differs from the
    // issued one.
    near.back() = near.back() == '0' ? '1' : '0';
    w.handler.openURLs({"ferrowline://auth?token=0000&state=" + near});
    w.ex.advance(8min);
    w.handler.openURLs({"ferrowline://auth?token=mine&state=" + issued});
    w.ex.runUntilIdle();
    ASSERT_EQ(w.received.size(), 1u);
    EXPECT_EQ(w.received[0], (nlohmann::json{{"token", "mine"}}));
    EXPECT_EQ(w.ignoredCalls, 3);
    EXPECT_EQ(w.usedCalls, 1);
}

// Query items keep their order; an item without '=' has no value, escapes are decoded, and an
// empty name is allowed. The rejected inputs lack a colon, have an empty scheme, start with a
// digit, contain an underscore or end in a cut-off escape.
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
