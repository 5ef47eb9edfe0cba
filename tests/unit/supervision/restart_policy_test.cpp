/*
 * Tests `AgentRestartPolicy` on a virtual clock. Interruptions of the agent
 * (`scheduleAutoRestart`) and engine restarts (`nextEngineRestart`) climb one shared ladder of
 * cooldowns, 5, 10, 20 and 40 s, while each follows the last within the stability window. The
 * fifth one trips a circuit breaker, which resets the count and shows the "Protection Interrupted"
 * alert. Agent interruptions post a notification, then call the start action once the cooldown
 * ends. Engine restarts only return the cooldown. The interrupted and fatal alerts are answered
 * through the simulated alerts, and each button's effect is checked.
 */
#include "agent/supervision/restart_policy.h"
#include "runtime/uuid.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fl {
namespace {

using ::testing::ElementsAre;

// Keeps each notification in order and ignores the sound.
class RecordingNotifications : public NotificationScheduling {
public:
    struct Posted {
        std::string title;
        std::string body;
        NotificationCategory category;
        bool timeSensitive;
        std::string identifier;
    };
    // Completes at once, so the policy never waits on posting.
    Task<void> scheduleNotification(std::string title, std::string body, NotificationSound, NotificationCategory category,
                                    bool timeSensitive, std::string identifier) override {
        posted.push_back({std::move(title), std::move(body), category, timeSensitive, std::move(identifier)});
        co_return;
    }
    std::vector<Posted> posted;
};

class RestartPolicyTest : public ::testing::Test {
protected:
    RestartPolicyTest() {
        // Records the time of each start, so tests can check when a cooldown ended.
        policy.setStartAction([this] { starts.push_back(ex.now()); });
    }

    // Moves the clock to `t` seconds after the test began.
    void at(double t) { ex.advance(begin + seconds(t) - ex.now()); }

    VirtualExecutor ex;
    sim::SimPlatform platform{ex};
    CapturingConsole console;
    RecordingNotifications notifications;
    std::vector<int> exits;
    std::vector<TimePoint> starts;
    // Records the exit status instead of ending the test process.
    AgentRestartPolicy policy{RestartPolicyDeps{ex, console, platform.alerts, platform.workspace, notifications,
                                                platform.processLauncher, platform.bundle,
                                                [this](int status) { exits.push_back(status); }}};
    // Declared after `ex`, so it reads the clock's starting time, which `at()` measures from.
    TimePoint begin = ex.now();
};

TEST_F(RestartPolicyTest, interruptionsInQuickSuccessionDoubleTheCooldownUntilTheBreakerTrips) {
    const int cooldowns[] = {5, 10, 20, 40};
    double t = 0;
    // Each interruption comes at the previous restart's time, inside the window, so the cooldown
    // doubles. Interruptions at 0, 5, 15 and 35 s lead to restarts at 5, 15, 35 and 75 s.
    for (int cooldown : cooldowns) {
        SCOPED_TRACE(cooldown);
        // Each interruption comes right after the previous restart.
        policy.scheduleAutoRestart();
        ex.runUntilIdle();
        EXPECT_EQ(notifications.posted.back().title, "Ferrowline Agent Restarting");
        EXPECT_EQ(notifications.posted.back().body, "Ferrowline was interrupted and will restart automatically in " +
                                                        std::to_string(cooldown) + " seconds.");
        const auto before = starts.size();
        // One millisecond early, nothing has started. The start comes exactly at the end of the
        // cooldown.
        at(t + cooldown - 0.001);
        EXPECT_EQ(starts.size(), before);
        at(t + cooldown);
        EXPECT_EQ(starts.size(), before + 1);
        EXPECT_EQ(console.lines().back(),
                  "[Agent] Attempting auto-restart after " + std::to_string(cooldown) + ".0s cooldown...");
        t += cooldown;
    }
    EXPECT_EQ(policy.restartCount(), 4);

    // The fifth interruption trips the breaker. The count drops to 0 and an alert replaces the
    // notification, so there are still four notifications and no further start even an hour later.
    policy.scheduleAutoRestart();
    ex.runUntilIdle();
    EXPECT_EQ(policy.restartCount(), 0);
    EXPECT_TRUE(console.contains("[Agent] Circuit breaker tripped. Manual intervention required."));
    ASSERT_TRUE(platform.alerts.last());
    const AlertRequest alert = platform.alerts.last()->request;
    EXPECT_EQ(alert.title, "Protection Interrupted");
    EXPECT_EQ(alert.message, "System load caused a timeout. Protection is paused to maintain stability.");
    EXPECT_EQ(alert.style, AlertStyle::critical);
    EXPECT_EQ(alert.presentation, AlertPresentation::sheet);
    EXPECT_THAT(alert.buttons, ElementsAre("Resume", "Close"));
    EXPECT_EQ(notifications.posted.size(), 4u);
    ex.advance(std::chrono::hours(1));
    EXPECT_EQ(starts.size(), 4u);
}

TEST_F(RestartPolicyTest, engineRestartsClimbTheSameLadderWithoutNotifyingOrRestartingTheAgent) {
    double t = 0;
    for (int cooldown : {5, 10, 20, 40}) {
        SCOPED_TRACE(cooldown);
        // An engine restart only returns its cooldown. It posts nothing and never calls the start
        // action.
        EXPECT_EQ(policy.nextEngineRestart(), std::optional<Duration>(std::chrono::seconds(cooldown)));
        t += cooldown;
        at(t);
    }
    // The fifth within the window trips the breaker: the user is asked, as for interruptions.
    EXPECT_EQ(policy.nextEngineRestart(), std::nullopt);
    EXPECT_EQ(policy.restartCount(), 0);
    EXPECT_TRUE(console.contains("[Agent] Circuit breaker tripped. Manual intervention required."));
    ASSERT_TRUE(platform.alerts.last());
    EXPECT_EQ(platform.alerts.last()->request.title, "Protection Interrupted");
    ex.advance(std::chrono::hours(1));
    EXPECT_TRUE(notifications.posted.empty());
    EXPECT_TRUE(starts.empty()) << "the agent relaunches the engine itself";

    // The ladder is shared: an engine restart right before an interruption escalates it.
    at(4000);
    ASSERT_TRUE(policy.nextEngineRestart());
    policy.scheduleAutoRestart();
    ex.runUntilIdle();
    EXPECT_EQ(notifications.posted.back().body,
              "Ferrowline was interrupted and will restart automatically in 10 seconds.");
}

TEST_F(RestartPolicyTest, notificationsAreTimeSensitiveWithFreshIdentifiers) {
    policy.scheduleAutoRestart();
    // Sixty-one seconds is outside the window, so the second interruption starts the ladder again.
    at(61);
    policy.scheduleAutoRestart();
    ex.runUntilIdle();
    ASSERT_EQ(notifications.posted.size(), 2u);
    for (const auto& n : notifications.posted) {
        EXPECT_EQ(n.category, NotificationCategory::defaultCategory);
        EXPECT_TRUE(n.timeSensitive);
        // Each identifier is a fresh UUID.
        EXPECT_TRUE(Uuid::parse(n.identifier));
    }
    EXPECT_NE(notifications.posted[0].identifier, notifications.posted[1].identifier);
}

TEST_F(RestartPolicyTest, theStabilityWindowDecidesBetweenEscalationAndReset) {
    struct Case {
        double secondInterruption;
        int count;
        int cooldown;
    };
    // The window is measured from the scheduled restart (t = 0), not from the restart itself.
    const Case cases[] = {{59.9, 2, 10}, {60, 1, 5}, {61, 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondInterruption);
        // Each case gets its own executor, platform and policy, so no ladder state carries over
        // between cases.
        VirtualExecutor local;
        sim::SimPlatform p{local};
        RecordingNotifications n;
        AgentRestartPolicy fresh{RestartPolicyDeps{local, console, p.alerts, p.workspace, n, p.processLauncher, p.bundle,
                                                   [](int) {}}};
        fresh.scheduleAutoRestart();
        local.advance(seconds(c.secondInterruption));
        fresh.scheduleAutoRestart();
        local.runUntilIdle();
        EXPECT_EQ(fresh.restartCount(), c.count);
        EXPECT_EQ(n.posted.back().body, "Ferrowline was interrupted and will restart automatically in " +
                                            std::to_string(c.cooldown) + " seconds.");
        // The last restart date is the time of the latest scheduling call.
        EXPECT_EQ(fresh.lastRestartDate(), local.now());
    }
}

TEST_F(RestartPolicyTest, resumeOnTheInterruptedAlertStartsAndResetsTheLadder) {
    policy.showInterruptedAlert();
    ex.runUntilIdle();
    ASSERT_TRUE(platform.alerts.last());
    at(100);
    // Button 0 is "Resume". It starts the agent at once and sets the last restart date to now,
    // which restarts the ladder.
    ASSERT_TRUE(platform.alerts.answer(platform.alerts.last()->id, 0));
    ex.runUntilIdle();
    EXPECT_TRUE(console.contains("[Agent] User manually triggered resume."));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(policy.lastRestartDate(), ex.now());

    // The next interruption within the window restarts after 5 s and counts 1.
    at(110);
    policy.scheduleAutoRestart();
    ex.runUntilIdle();
    EXPECT_EQ(policy.restartCount(), 1);
    EXPECT_EQ(notifications.posted.back().body, "Ferrowline was interrupted and will restart automatically in 5 seconds.");
}

TEST_F(RestartPolicyTest, closeOnTheInterruptedAlertStaysOffline) {
    policy.showInterruptedAlert();
    ex.runUntilIdle();
    // Button 1 is "Close". Nothing starts, even an hour later.
    ASSERT_TRUE(platform.alerts.answer(platform.alerts.last()->id, 1));
    ex.advance(std::chrono::hours(1));
    EXPECT_TRUE(console.contains("[Agent] User dismissed alert. Staying offline."));
    EXPECT_TRUE(starts.empty());
}

TEST_F(RestartPolicyTest, theFatalAlertEndsTheProcessWhicheverButtonAndRestartRelaunchesUs) {
    struct Case {
        std::optional<std::string> reason;
        int button;
        std::string shown;
        bool relaunch;
    };
    const Case cases[] = {
        {std::nullopt, 0, "The service encountered a critical error. The app must be restarted", false},
        {"Detection Engine Failure", 1, "Detection Engine Failure", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        exits.clear();
        const auto launchesBefore = platform.processLauncher.launchRequests().size();
        policy.showFatalAlert(c.reason);
        ex.runUntilIdle();
        ASSERT_TRUE(platform.alerts.last());
        const AlertRequest alert = platform.alerts.last()->request;
        EXPECT_EQ(alert.title, "Protection Disabled");
        EXPECT_EQ(alert.message, c.shown);
        EXPECT_EQ(alert.style, AlertStyle::critical);
        EXPECT_EQ(alert.presentation, AlertPresentation::modal);
        EXPECT_THAT(alert.buttons, ElementsAre("Quit", "Restart"));
        EXPECT_TRUE(exits.empty());

        ASSERT_TRUE(platform.alerts.answer(platform.alerts.last()->id, c.button));
        ex.runUntilIdle();
        // Either button exits with status 0 and logs the final termination line. Only "Restart",
        // button 1, also launches the bundle's executable.
        EXPECT_THAT(exits, ElementsAre(0));
        EXPECT_EQ(console.lines().back(), "[Agent] Final termination.");
        const auto launches = platform.processLauncher.launchRequests();
        if (c.relaunch) {
            ASSERT_EQ(launches.size(), launchesBefore + 1);
            EXPECT_EQ(launches.back().executable, platform.bundle.executablePath());
        } else {
            EXPECT_EQ(launches.size(), launchesBefore);
        }
    }
}

}  // namespace
}  // namespace fl
