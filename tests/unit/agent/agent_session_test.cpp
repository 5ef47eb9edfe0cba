/*
 * Exercises the agent's session lifecycle end to end against fakes: restoring a stored token when
 * the agent is built, signing in through handleLogin or the token-received event, signing out by
 * hand or on a server 401, opening the sign-in page, and releasing the agent while work is still
 * queued. Each test fills the fakes' knobs on an AgentWorld before make(), because building the
 * agent already performs the restore. Time passes only when the test calls runUntilIdle or advance
 * on the virtual executor, which is what lets the status display's hide step be checked to the
 * millisecond.
 */
#include "agent_world.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace fl::testing {
namespace {

using ::testing::ElementsAre;

// The reads vector equal to {"FerrowToken"} shows the restore looks up only the access-token key
// and never reads the refresh token.
TEST(AgentSession, RestoreReadsTheStoredTokenAndStartsProtection) {
    AgentWorld w;
    w.tokens.items["FerrowToken"] = "stored-access";
    w.make();
    EXPECT_EQ(w.tokens.reads, std::vector<std::string>{"FerrowToken"});
    EXPECT_TRUE(w.agent->isAuthenticated().value());
    EXPECT_TRUE(w.agent->keychainPermissionGranted().value());
    EXPECT_EQ(w.state(), AgentState::running);
    // A restore stores nothing and announces nothing.
    EXPECT_FALSE(w.console.contains("Keyring permission granted..."));
    // The token went to the engine once it was healthy.
    EXPECT_EQ(w.session.pushedToken, "stored-access");
    EXPECT_TRUE(w.agent->isMonitoringPermissions());
}

// Each case leaves the store empty, so no case can sign in; only the status decides whether the
// keychain counts as reachable, and no protection run may be created either way.
TEST(AgentSession, RestoreOutcomeFollowsTheKeychainStatus) {
    struct Case {
        KeychainStatus status;
        bool granted;
    };
    // -25300 (no item) is a keychain that answered; -25308 is one that refused.
    for (const Case& c : {Case{keychain_status::ITEM_NOT_FOUND, true}, Case{keychain_status::INTERACTION_NOT_ALLOWED, false},
                          Case{keychain_status::AUTH_FAILED, false}}) {
        AgentWorld w;
        // No item is stored, so the read reports c.status instead of a token.
        w.tokens.readStatus = c.status;
        w.make();
        // Streaming c.status into each expectation names the failing case in the test output.
        EXPECT_EQ(w.agent->keychainPermissionGranted().value(), c.granted) << c.status;
        EXPECT_FALSE(w.agent->isAuthenticated().value()) << c.status;
        EXPECT_EQ(w.state(), AgentState::stopped) << c.status;
        EXPECT_TRUE(w.runs.runs.empty());
    }
}

// The read succeeds, so the permission counts as granted, but an empty token is not treated as a
// sign-in.
TEST(AgentSession, AnEmptyStoredTokenDoesNotSignIn) {
    AgentWorld w;
    w.tokens.items["FerrowToken"] = "";
    w.make();
    EXPECT_FALSE(w.agent->isAuthenticated().value());
    EXPECT_TRUE(w.agent->keychainPermissionGranted().value());
}

// A successful sign-in saves both tokens, keeps no copy in session memory, starts protection with
// the ordered start-up lines, and shows the success status for exactly 3000 ms.
TEST(AgentSession, SignInStoresBothTokensAnnouncesAndStarts) {
    AgentWorld w;
    std::vector<std::optional<AgentStatus>> hud;
    w.make();
    // The status callback is registered after make(), so it records only what the sign-in
    // produces.
    w.agent->setOnStatusChange([&](std::optional<AgentStatus> s) { hud.push_back(s); });
    w.agent->handleLogin("access-1", "refresh-1", false);
    w.ex.runUntilIdle();

    EXPECT_EQ(w.tokens.items["FerrowToken"], "access-1");
    EXPECT_EQ(w.tokens.items["FerrowRefreshToken"], "refresh-1");
    EXPECT_TRUE(w.agent->keychainPermissionGranted().value());
    // The session copy stays empty because the keychain save succeeded; compare the failing-save
    // test, where it holds the token.
    EXPECT_EQ(w.session.sessionToken(), std::nullopt);
    EXPECT_TRUE(w.agent->isAuthenticated().value());
    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_EQ(w.session.pushedToken, "access-1");
    auto l = w.lines();
    ASSERT_GE(l.size(), 5u);
    // Only the first five console lines are compared, and in order; anything the start prints
    // later is not pinned down.
    EXPECT_THAT(std::vector<std::string>(l.begin(), l.begin() + 5),
                ElementsAre("Keyring permission granted...", "[Agent] Starting up...",
                            "[Agent] Initialization sequence started...", "[Agent] Starting InputMonitoring...",
                            "[Agent] Starting permission monitoring..."));
    // Draining again catches any second start queued by the sign-in, which would print a second
    // start-up line.
    w.ex.runUntilIdle();
    const auto after = w.lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "[Agent] Starting up..."), 1) << "a sign-in starts the agent once";

    // "Login successful" for 3 s, then hidden.
    ASSERT_EQ(hud.size(), 1u);
    EXPECT_EQ(hud[0], (AgentStatus{"Login successful", false}));
    // At 2999 ms the hide step has not run; one more millisecond reaches 3000 ms and it pushes
    // std::nullopt.
    w.ex.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(hud.size(), 1u);
    w.ex.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(hud.size(), 2u);
    EXPECT_EQ(hud[1], std::nullopt);
}

// Only the access-token save is made to fail, and reasons supplies the text the agent quotes to
// the user.
TEST(AgentSession, SignInWhoseTokenSaveFailsKeepsTheTokenInMemoryAndGoesOn) {
    AgentWorld w;
    w.tokens.saveStatus["FerrowToken"] = keychain_status::INTERACTION_NOT_ALLOWED;
    w.tokens.reasons[keychain_status::INTERACTION_NOT_ALLOWED] = "The keyring is locked.";
    w.make();
    // Passing no refresh token means nothing may be written under the refresh key, as checked
    // below.
    w.agent->handleLogin("access-2", std::nullopt, false);
    w.ex.runUntilIdle();

    EXPECT_TRUE(w.console.contains("\u26A0\uFE0F [Agent] Keyring denied (Status: -25308). Using session-only fallback."));
    // The user is told why the next start asks them to sign in again.
    EXPECT_TRUE(w.console.contains("[Agent] The sign-in is kept for this session only: The keyring is locked."));
    EXPECT_FALSE(w.agent->keychainPermissionGranted().value());
    // With the keychain refusing, the token is kept in session memory instead, so the agent still
    // signs in and runs.
    EXPECT_EQ(w.session.sessionToken(), "access-2");
    EXPECT_FALSE(w.tokens.items.count("FerrowRefreshToken"));
    EXPECT_TRUE(w.agent->isAuthenticated().value());
    EXPECT_EQ(w.state(), AgentState::running);
}

// The event payload signs in only when "token" is a JSON string; a refresh token is saved only
// when it too is a string, so the value 7 is dropped.
TEST(AgentSession, TokenReceivedEventSignsInOnlyWithATextToken) {
    struct Case {
        nlohmann::json info;
        bool signsIn;
        std::optional<std::string> refresh;
    };
    const std::vector<Case> cases = {
        {{{"token", "t"}, {"refreshToken", "r"}}, true, "r"},
        {{{"token", "t"}}, true, std::nullopt},
        {{{"token", "t"}, {"refreshToken", 7}}, true, std::nullopt},
        {{{"refreshToken", "r"}}, false, std::nullopt},
        {{{"token", 42}}, false, std::nullopt},
        {nlohmann::json::object(), false, std::nullopt},
    };
    for (const auto& c : cases) {
        AgentWorld w;
        w.make();
        w.events.post(TOKEN_RECEIVED_EVENT, c.info);
        w.ex.runUntilIdle();
        EXPECT_EQ(w.agent->isAuthenticated().value(), c.signsIn) << c.info.dump();
        if (c.signsIn) {
            EXPECT_EQ(w.tokens.items["FerrowToken"], "t");
            // A missing refresh key is turned into std::nullopt so it can be compared with
            // c.refresh.
            EXPECT_EQ(w.tokens.items.count("FerrowRefreshToken") ? std::optional(w.tokens.items["FerrowRefreshToken"])
                                                                : std::nullopt,
                      c.refresh)
                << c.info.dump();
        } else {
            // A rejected payload writes nothing at all, not even the refresh token from the case
            // that has one.
            EXPECT_TRUE(w.tokens.items.empty()) << c.info.dump();
        }
    }
}

// A sign-out without a message deletes only the access token, clears both session copies, posts no
// notification and prints a Manual stop first and the logged-out line last.
TEST(AgentSession, LogoutWithoutMessageSignsOutQuietly) {
    AgentWorld w;
    w.tokens.items["FerrowToken"] = "a";
    w.tokens.items["FerrowRefreshToken"] = "r";
    w.make();
    // Both session values are seeded here so the test can see the sign-out clear them.
    w.session.setSessionToken("a");
    w.session.setPendingEngineToken("a");
    // Clearing the console makes lines().front() the first line the sign-out prints.
    w.console.clear();
    w.agent->logout();
    w.ex.runUntilIdle();

    EXPECT_FALSE(w.agent->isAuthenticated().value());
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_EQ(w.tokens.deletes, std::vector<std::string>{"FerrowToken"});
    // The refresh token survives the sign-out; only the access token is deleted.
    EXPECT_EQ(w.tokens.items.count("FerrowRefreshToken"), 1u);
    EXPECT_TRUE(w.journal.has("session.clear"));
    EXPECT_EQ(w.session.sessionToken(), std::nullopt);
    EXPECT_EQ(w.session.pendingEngineToken(), std::nullopt);
    EXPECT_TRUE(w.notifications.posted.empty());
    EXPECT_EQ(w.lines().front(), "[Agent] Stopping... Reason: Manual");
    EXPECT_EQ(w.lines().back(), "\U0001F512 [Agent] Logged out.");
}

// The user's own sign-out ends the session on the server too, with the token it had, once the
// local sign-out is done; a server that refuses or cannot be reached changes nothing here. A
// sign-out forced by the server's 401 does not ask it again.
TEST(AgentSession, TheUsersLogoutEndsTheSessionOnTheServerAndAFailureStillSignsOutHere) {
    struct Case {
        const char* name;
        bool serverAnswers;
        bool forcedByServer;
    };
    for (const Case& c : {Case{"server ends it", true, false}, Case{"server unreachable", false, false},
                          Case{"forced by a 401", true, true}}) {
        AgentWorld w;
        w.tokens.items["FerrowToken"] = "the-token";
        w.make();
        std::vector<std::string> revoked;
        bool signedOutFirst = false;
        // At the moment it is called, the revoker records whether the local sign-out had already
        // finished, and it returns serverAnswers as the server's reply.
        w.agent->setSessionRevoker([&](std::string token) -> Task<bool> {
            signedOutFirst = !w.agent->isAuthenticated().value() && w.tokens.items.count("FerrowToken") == 0;
            revoked.push_back(std::move(token));
            co_return c.serverAnswers;
        });
        if (c.forcedByServer) {
            // Calling the backend's unauthorized hook takes the same path as a 401 from the API.
            w.backend.onUnauthorized();
        } else {
            w.agent->logout();
        }
        w.ex.runUntilIdle();
        EXPECT_FALSE(w.agent->isAuthenticated().value()) << c.name;
        EXPECT_EQ(w.tokens.items.count("FerrowToken"), 0u) << c.name;
        if (c.forcedByServer) {
            EXPECT_TRUE(revoked.empty()) << c.name;
            // A forced sign-out must not call the revoker, so the server messages below do not
            // apply.
            continue;
        }
        EXPECT_EQ(revoked, std::vector<std::string>{"the-token"}) << c.name;
        EXPECT_TRUE(signedOutFirst) << c.name;
        // Exactly one of the two messages appears, depending on whether the server answered.
        EXPECT_EQ(w.console.contains("\U0001F512 [Agent] Session ended on the server."), c.serverAnswers) << c.name;
        EXPECT_EQ(w.console.contains("\u26A0\uFE0F [Agent] The server could not be told of the sign-out; signed out here."),
                  !c.serverAnswers)
            << c.name;
    }
}

// A sign-out with a message posts exactly one time-sensitive notification that carries the
// message, and its identifier must parse as a UUID.
TEST(AgentSession, LogoutWithMessagePostsOneNotification) {
    AgentWorld w;
    w.make();
    w.agent->logout("Bye for now");
    w.ex.runUntilIdle();
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    const auto& n = w.notifications.posted[0];
    EXPECT_EQ(n.title, "Ferrowline Agent Stopped");
    EXPECT_EQ(n.body, "Bye for now");
    EXPECT_EQ(n.category, NotificationCategory::defaultCategory);
    EXPECT_TRUE(n.timeSensitive);
    EXPECT_TRUE(Uuid::parse(n.identifier).has_value());
}

TEST(AgentSession, UnauthorizedBackendForcesALogoutWithTheExpiryMessage) {
    AgentWorld w;
    w.tokens.items["FerrowToken"] = "a";
    w.make();
    ASSERT_TRUE(w.agent->isAuthenticated().value());
    // The agent must have installed this hook during make() before the test can invoke it.
    ASSERT_TRUE(w.backend.onUnauthorized);
    w.backend.onUnauthorized();
    // The hook only queues the sign-out on the main executor, so nothing changes until that
    // executor is drained.
    EXPECT_TRUE(w.agent->isAuthenticated().value());  // handled on the main executor
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.console.contains("\U0001F6A8 [Agent] Received 401 from API. Forcing logout..."));
    EXPECT_FALSE(w.agent->isAuthenticated().value());
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    EXPECT_EQ(w.notifications.posted[0].body, "Your session expired. Please sign in again to continue monitoring");
}

// Advancing 7 s before opening makes the recorded time differ from the time the agent was built.
TEST(AgentSession, OpenLoginOpensTheSignInPageAndRemembersWhen) {
    AgentWorld w;
    w.make();
    EXPECT_EQ(w.agent->loginPageOpenedAt(), std::nullopt);
    w.ex.advance(std::chrono::seconds(7));
    w.agent->openLogin();
    auto opened = w.sim.workspace.openedURLs();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, TEST_LOGIN_URL);
    EXPECT_EQ(w.agent->loginPageOpenedAt(), w.ex.now());
}

// Dropping the state subscription and the world's pointer must free the agent even though the 3 s
// hide step is still queued, and with agent null the world's destructor skips its stop-and-drain.
TEST(AgentSession, AReleasedAgentIsNotRevivedByItsDeferredWork) {
    AgentWorld w;
    w.make();
    w.agent->handleLogin("a", std::nullopt, false);
    w.ex.runUntilIdle();
    std::vector<std::optional<AgentStatus>> hud;
    w.agent->setOnStatusChange([&](std::optional<AgentStatus> s) { hud.push_back(s); });
    std::weak_ptr<AgentService> weak = w.agent;
    w.stateWatch.reset();
    w.agent.reset();
    EXPECT_TRUE(weak.expired());
    // The hide-HUD step 3 s after sign-in finds no agent and does nothing.
    w.ex.advance(std::chrono::seconds(5));
    EXPECT_TRUE(hud.empty());
    // Freeing the agent also removes every event subscription it held.
    EXPECT_EQ(w.events.subscriberCount(), 0u);
}

}  // namespace
}  // namespace fl::testing
