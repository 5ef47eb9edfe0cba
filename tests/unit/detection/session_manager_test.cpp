#include "detection/session_manager.h"
#include "runtime/async.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

namespace fl {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class FakeTokenStore : public TokenStore {
public:
    Task<TokenRead> read(std::string key) override {
        reads.push_back(key);
        co_return stored;
    }
    Task<KeychainStatus> save(std::string, std::string) override { co_return 0; }
    Task<void> deleteItem(std::string) override { co_return; }

    TokenRead stored;
    std::vector<std::string> reads;
};

class SessionManagerTest : public ::testing::Test {
protected:
    SessionManagerTest() { client.configure(7001, std::string(64, 'd')); }

    void run(Task<void> task) {
        auto handle = spawn(ex, std::move(task));
        while (!handle.done() && ex.runNext()) {
        }
        ex.runUntilIdle();
        handle.get();
    }
    std::optional<std::string> pushedToken() {
        auto posts = http.requestsTo("POST", "/auth/session");
        if (posts.empty()) return std::nullopt;
        return nlohmann::json::parse(posts.back().body).at("access_token").get<std::string>();
    }

    VirtualExecutor ex;
    FakeHttpClient http;
    LocalInternalClient client{http};
    FakeTokenStore tokens;
    CapturingConsole console;
    SessionManager session{client, tokens, console};
};

TEST_F(SessionManagerTest, theTokenComesFromTheSignInThenTheKeychainThenMemory) {
    http.route("POST", "/auth/session", FakeReply::status(200));
    struct Case {
        std::optional<std::string> pending;
        std::optional<std::string> keychain;
        std::optional<std::string> memory;
        std::optional<std::string> pushed;
    };
    const Case cases[] = {
        {"signin", "stored", "memory", "signin"},
        {std::nullopt, "stored", "memory", "stored"},
        {std::nullopt, std::nullopt, "memory", "memory"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", "stored", "memory", std::nullopt},
    };
    for (const auto& c : cases) {
        http.clearRequests();
        session.setPendingEngineToken(c.pending);
        tokens.stored = TokenRead{c.keychain, c.keychain ? 0 : keychain_status::ITEM_NOT_FOUND};
        session.setSessionToken(c.memory);
        run(session.pushSession());
        EXPECT_EQ(pushedToken(), c.pushed);
        EXPECT_FALSE(session.pendingEngineToken());
    }
    EXPECT_THAT(tokens.reads, ::testing::Each(std::string("FerrowToken")));
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(SessionManagerTest, thePushCarriesTheEngineTokenAndReportsFailuresWithoutRetrying) {
    session.setPendingEngineToken("access-1");
    http.routeOnce("POST", "/auth/session", FakeReply::status(401));
    run(session.pushSession());
    const HttpRequest r = *http.lastRequest();
    EXPECT_EQ(r.url, "http://127.0.0.1:7001/auth/session");
    EXPECT_EQ(r.timeout, std::chrono::seconds(2));
    EXPECT_TRUE(r.noProxy);
    EXPECT_THAT(r.headers, ElementsAre(Pair("Content-Type", "application/json"), Pair("X-Ferrow-Token", std::string(64, 'd'))));
    EXPECT_THAT(console.lines(), ElementsAre("\u26A0\uFE0F [Agent] Failed to push auth session to engine, status 401"));

    console.clear();
    session.setPendingEngineToken("access-2");
    http.routeOnce("POST", "/auth/session", FakeReply::error(TransportErrorKind::connectionRefused, "Connection refused"));
    run(session.pushSession());
    EXPECT_THAT(console.lines(), ElementsAre("\u26A0\uFE0F [Agent] Failed to push auth session: Connection refused"));
    EXPECT_EQ(http.requestCount(), 2u);
}

TEST_F(SessionManagerTest, clearingTheEngineSessionIgnoresEveryOutcome) {
    http.routeOnce("DELETE", "/auth/session", FakeReply::status(500));
    run(session.clearEngineSession());
    http.routeOnce("DELETE", "/auth/session", FakeReply::error(TransportErrorKind::timeout, "timed out"));
    run(session.clearEngineSession());
    EXPECT_EQ(http.requestsTo("DELETE", "/auth/session").size(), 2u);
    EXPECT_EQ(http.lastRequest()->timeout, std::chrono::seconds(2));
    EXPECT_TRUE(console.lines().empty());
}

TEST(SessionManagerUnconfigured, sendsNothingButStillForgetsThePendingToken) {
    VirtualExecutor ex;
    FakeHttpClient http;
    LocalInternalClient client{http};
    FakeTokenStore tokens;
    CapturingConsole console;
    SessionManager session{client, tokens, console};
    session.setPendingEngineToken("access");
    auto push = spawn(ex, session.pushSession());
    auto clear = spawn(ex, session.clearEngineSession());
    ex.runUntilIdle();
    ASSERT_TRUE(push.done() && clear.done());
    EXPECT_FALSE(session.pendingEngineToken());
    EXPECT_EQ(http.requestCount(), 0u);
}

}  // namespace
}  // namespace fl
