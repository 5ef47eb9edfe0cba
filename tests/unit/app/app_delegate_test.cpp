/*
 * Drives the application object's delegate callbacks and notification events over the agent fakes
 * and the simulated desktop. The cases cover login-item registration when the app finishes
 * launching, termination, sign-in links that come back from the browser, and a notification action
 * reaching the agent through the hub. A sign-in link is accepted only when it carries the state
 * value that openLogin appended to the sign-in page's address, so these tests read that value back
 * from the URL the workspace opened.
 */
#include "app_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

// Of the three outcomes, only a refusal that is not "already registered" is logged, both to the
// console with the [SMAppService] prefix and to the log file at ERROR level.
TEST(AppDelegate, LoginItemRegistrationFailuresOtherThanAlreadyRegisteredAreLogged) {
    struct Case {
        const char* name;
        std::optional<PortError> error;
        bool logged;
    };
    const PortError busy{"SMAppServiceErrorDomain", 5, "Operation not permitted"};
    for (const Case& c : {Case{"registered", std::nullopt, false},
                          Case{"already registered", PortError{"SMAppServiceErrorDomain", 12, "Already registered"}, false},
                          Case{"refused", busy, true}}) {
        AppWorld w;
        auto& app = w.build();
        if (c.error) w.sim.loginItem.failNextRegistration(*c.error);
        w.console.clear();
        // Every case must attempt registration exactly once and install the signal handler exactly
        // once.
        app.appDelegate().applicationDidFinishLaunching();

        EXPECT_EQ(w.sim.loginItem.registrationAttempts(), 1) << c.name;
        EXPECT_EQ(w.signalHandlerInstalls, 1) << c.name;
        // The expected line names the error's domain, its code and its quoted description.
        const std::string text = "Failed to register login item: Error Domain=SMAppServiceErrorDomain Code=5 "
                                 "\"Operation not permitted\"";
        if (c.logged) {
            EXPECT_EQ(w.console.lines(), std::vector<std::string>{"[SMAppService] " + text});
            const std::string log = w.logFile();
            EXPECT_NE(log.find(text), std::string::npos) << log;
            EXPECT_NE(log.find("SMAppService"), std::string::npos) << log;
            EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
        } else {
            EXPECT_TRUE(w.console.lines().empty()) << c.name;
            EXPECT_EQ(w.logFile().find("login item"), std::string::npos) << c.name;
        }
    }
}

// Quitting stops the agent with a Manual reason, terminates the engine and records no fatal reason
// for the restart policy.
TEST(AppDelegate, TerminationStopsTheAgentAndItsEngine) {
    AppWorld w;
    auto& app = w.build();
    w.startRunning();
    app.appDelegate().applicationWillTerminate();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.lines().front(), "[Agent] Stopping... Reason: Manual");
    EXPECT_TRUE(w.journal.has("engine.terminate"));
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_TRUE(w.restart.fatalReasons.empty());
}

TEST(AppDelegate, ASignInLinkBringingBackTheSignInPagesStateSignsTheUserIn) {
    AppWorld w;
    auto& app = w.build();
    app.agentService().openLogin();
    // The browser got the sign-in page with a state; the server's redirect brings it back.
    ASSERT_FALSE(w.sim.workspace.openedURLs().empty());
    const std::string opened = w.sim.workspace.openedURLs().back().target;
    const auto at = opened.find("?state=");
    ASSERT_NE(at, std::string::npos) << opened;
    EXPECT_EQ(opened.substr(0, at), app.agentService().LOGIN_URL());
    // The offset 7 is the length of "?state=", so this takes the issued value that follows it.
    const std::string state = opened.substr(at + 7);
    // Three minutes pass before the link returns, and it is still accepted.
    w.ex.advance(std::chrono::minutes(3));
    app.appDelegate().applicationOpenURLs(
        {"ferrowline://auth?token=access-9&refreshToken=refresh-9&state=" + state});
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.sim.alerts.shown().empty());
    EXPECT_TRUE(app.agentService().isAuthenticated().value());
    EXPECT_EQ(w.tokens.items["FerrowToken"], "access-9");
    EXPECT_EQ(w.tokens.items["FerrowRefreshToken"], "refresh-9");
    EXPECT_EQ(w.state(), AgentState::running);
}

// After a proper sign-in, a link without the issued state must leave the tokens, the running state
// and the console untouched, and the user is told through a notification instead of an alert.
TEST(AppDelegate, AnUnrequestedSignInLinkNeverTouchesTheSessionAndNothingIsAsked) {
    for (const char* planted : {"ferrowline://auth?token=other-account&refreshToken=other-refresh",
                                "ferrowline://auth?token=0000"}) {
        AppWorld w;
        auto& app = w.build();
        app.agentService().openLogin();
        const std::string opened = w.sim.workspace.openedURLs().back().target;
        const std::string state = opened.substr(opened.find("?state=") + 7);
        app.appDelegate().applicationOpenURLs({"ferrowline://auth?token=mine&refreshToken=mine-r&state=" + state});
        w.ex.runUntilIdle();
        ASSERT_EQ(w.state(), AgentState::running) << planted;
        w.console.clear();

        // One planted link carries another account's tokens and the other carries only a token;
        // both lack a state value.
        app.appDelegate().applicationOpenURLs({planted});
        w.ex.runUntilIdle();
        EXPECT_TRUE(w.sim.alerts.shown().empty()) << planted;
        EXPECT_TRUE(app.agentService().isAuthenticated().value()) << planted;
        EXPECT_EQ(w.state(), AgentState::running) << planted;
        EXPECT_EQ(w.tokens.items["FerrowToken"], "mine") << planted;
        EXPECT_EQ(w.tokens.items["FerrowRefreshToken"], "mine-r") << planted;
        EXPECT_FALSE(w.console.contains("[Agent] Stopping")) << planted;
        EXPECT_EQ(w.notifications.titles().back(), DeepLinkHandler::IGNORED_TITLE) << planted;
    }
}

// Queuing a pending update first gives the posted event something to apply, and the console line
// shows that the hub delivered the event to the agent.
TEST(FerrowlineAppEvents, NotificationActionsReachTheAgentThroughTheHub) {
    AppWorld w;
    auto& app = w.build();
    w.startRunning();
    app.agentService().setPendingModelUpdate(PendingModelUpdate{"5.0.0", w.ex.wallNow()});
    app.events().post(APPLY_PENDING_MODEL_UPDATE_EVENT);
    EXPECT_TRUE(w.console.contains("[Agent] Applying pending model update \u2014 restarting engine."));
}

}  // namespace
}  // namespace fl::testing
