/*
 * These tests drive the agent's pending model update flow inside AgentWorld, whose main executor
 * w.ex runs simulated time. Deadlines, reminders and countdowns are checked by advancing the clock
 * to exact boundaries rather than by waiting. Each test optionally seeds managed settings before
 * make(), gives the agent an update dated a chosen age in the past, and calls
 * evaluatePendingModelUpdate. It then observes posted notifications, shown alerts, console lines,
 * engine runs and agent state. The deadline decides whether an update gets a notice plus reminder
 * or the forced alert with its fifteen-second countdown.
 */
#include "agent_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

using namespace std::chrono_literals;

// The console line that marks the start of an apply; tests look for it, or count it, to tell
// whether the apply path ran and how often.
const char* APPLY_LINE = "[Agent] Applying pending model update \u2014 restarting engine.";

// The arrival time is age before the executor's current wall time, so pendingSince(w, 23h)
// evaluated at once is an update exactly 23 hours old; duration_cast converts the test Duration to
// the wall clock's unit.
PendingModelUpdate pendingSince(AgentWorld& w, Duration age, std::string version = "2.4.0") {
    return PendingModelUpdate{std::move(version), w.ex.wallNow() - std::chrono::duration_cast<WallClock::duration>(age)};
}

// Zero, negative and non-numeric values all fall back to the 24-hour default, the same as a
// missing store or key, while positive integer and fractional values are used as they are.
TEST(AgentModelUpdates, DeadlineComesFromManagedSettingsOrIs24Hours) {
    struct Case {
        const char* name;
        bool available;
        std::optional<SettingValue> value;
        double hours;
    };
    const std::vector<Case> cases = {
        {"no managed store", false, std::nullopt, 24},
        {"store without the key", true, std::nullopt, 24},
        {"zero", true, SettingValue{std::int64_t{0}}, 24},
        {"negative", true, SettingValue{-3.5}, 24},
        {"not a number", true, SettingValue{std::string("soon")}, 24},
        {"two hours", true, SettingValue{std::int64_t{2}}, 2},
        {"half an hour", true, SettingValue{0.5}, 0.5},
    };
    for (const auto& c : cases) {
        AgentWorld w;
        w.sim.managedSettings.setAvailable(c.available);
        // The key is written only when a value is given, so the second case checks an available
        // store that lacks the key; the setting must be in place before make(), which is when the
        // agent reads it.
        if (c.value) w.sim.managedSettings.set("ModelUpdateForceDeadlineHours", *c.value);
        w.make();
        EXPECT_DOUBLE_EQ(w.agent->forceDeadlineHours(), c.hours) << c.name;
    }
}

// With a 23 h old update, the default 24 h deadline leaves one hour, so a notice and a reminder
// are expected; a 2 h deadline has already passed, so the forced alert shows and nothing is posted
// or scheduled.
TEST(AgentModelUpdates, TheDeadlineDecidesBetweenNoticeAndForcedAlert) {
    // An update 23 h old: within the default deadline, past a 2-hour one.
    struct Case {
        const char* name;
        std::optional<SettingValue> deadline;
        bool forced;
    };
    for (const Case& c : {Case{"none", std::nullopt, false}, Case{"zero", SettingValue{std::int64_t{0}}, false},
                          Case{"negative", SettingValue{std::int64_t{-1}}, false},
                          Case{"two hours", SettingValue{std::int64_t{2}}, true}}) {
        AgentWorld w;
        if (c.deadline) w.sim.managedSettings.set("ModelUpdateForceDeadlineHours", *c.deadline);
        w.make();
        w.agent->setPendingModelUpdate(pendingSince(w, 23h));
        w.agent->evaluatePendingModelUpdate();
        // Draining queued work lets the notification post land before the counts are compared.
        w.ex.runUntilIdle();
        EXPECT_EQ(w.agent->isForcedUpdateAlertShowing(), c.forced) << c.name;
        EXPECT_EQ(w.notifications.posted.size(), c.forced ? 0u : 1u) << c.name;
        EXPECT_EQ(w.agent->hasScheduledReminder(), !c.forced) << c.name;
    }
}

TEST(AgentModelUpdates, AFreshUpdateIsAnnouncedAndRemindedAtTheDeadline) {
    AgentWorld w;
    w.make();
    // 20 h old against the 24 h default leaves 4 h, so the reminder is due exactly 4 h from now.
    w.agent->setPendingModelUpdate(pendingSince(w, 20h));
    w.agent->evaluatePendingModelUpdate();
    w.ex.runUntilIdle();
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    EXPECT_EQ(w.notifications.posted[0].title, "Security Update Ready");
    EXPECT_EQ(w.notifications.posted[0].body, "A new security model (2.4.0) is ready to apply.");
    EXPECT_EQ(w.notifications.posted[0].category, NotificationCategory::modelUpdate);
    EXPECT_TRUE(w.notifications.posted[0].timeSensitive);

    // The reminder comes due when the update is 24 h old, and then the alert is forced.
    w.ex.advance(4h - 1s);
    EXPECT_FALSE(w.agent->isForcedUpdateAlertShowing());
    // At the deadline the reminder shows the forced alert instead of posting again, which is why
    // the posted count stays at one.
    w.ex.advance(1s);
    EXPECT_TRUE(w.agent->isForcedUpdateAlertShowing());
    EXPECT_EQ(w.notifications.posted.size(), 1u);
}

TEST(AgentModelUpdates, AnOldUpdateShowsTheForcedAlertAndAppliesAfterFifteenTicks) {
    AgentWorld w;
    w.make();
    w.startRunning();
    // 30 h is past the 24 h default, so the forced alert is shown by evaluatePendingModelUpdate
    // itself, before the executor runs anything.
    w.agent->setPendingModelUpdate(pendingSince(w, 30h, "3.0.1"));
    w.agent->evaluatePendingModelUpdate();

    auto shown = w.sim.alerts.last();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->request.title, "Security Update Ready");
    EXPECT_EQ(shown->request.message,
              "A new security model (3.0.1) needs to be applied. This briefly restarts protection.");
    EXPECT_EQ(shown->request.style, AlertStyle::informational);
    EXPECT_EQ(shown->request.buttons, std::vector<std::string>{"Apply Now"});
    EXPECT_EQ(shown->request.accessoryText, "Applying automatically in 15s\u2026");
    // Showing the alert also brings the app forward while ignoring other apps; it is expected as
    // the latest activation.
    ASSERT_FALSE(w.sim.workspace.activations().empty());
    EXPECT_TRUE(w.sim.workspace.activations().back().ignoringOtherApps);

    // After 14 s one tick remains; the fifteenth second logs the apply line and stops the engine.
    w.ex.advance(14s);
    EXPECT_FALSE(w.console.contains(APPLY_LINE));
    EXPECT_EQ(w.state(), AgentState::running);
    w.ex.advance(1s);
    EXPECT_TRUE(w.console.contains(APPLY_LINE));
    EXPECT_TRUE(w.console.contains("[Agent] Stopping... Reason: Applying security model update"));
    EXPECT_EQ(w.state(), AgentState::stopped);

    shown = w.sim.alerts.last();
    std::vector<std::string> expected;
    // One text per second from 15 down to 1: the shown alert starts at 15 and each tick rewrites
    // the text before the apply. The automatic apply records answer 0, the index of "Apply Now".
    for (int n = 15; n >= 1; --n) expected.push_back("Applying automatically in " + std::to_string(n) + "s\u2026");
    EXPECT_EQ(shown->accessoryTexts, expected);
    EXPECT_EQ(shown->answer, AlertAnswer{0});
    EXPECT_FALSE(w.agent->isForcedUpdateAlertShowing());

    // The engine comes back with the new model 2 s later.
    w.ex.advance(2s - 1ns);
    // The second run begins exactly 2 s after the stop; checking one nanosecond before pins the
    // delay. Once the restart runs, the pending update is cleared.
    EXPECT_EQ(w.runs.runs.size(), 1u);
    w.ex.advance(1ns);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.runs.runs.size(), 2u);
    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_EQ(w.agent->pendingModelUpdate(), std::nullopt);
}

TEST(AgentModelUpdates, ApplyNowEndsTheCountdownAtOnce) {
    AgentWorld w;
    w.make();
    w.startRunning();
    w.agent->setPendingModelUpdate(pendingSince(w, 30h));
    w.agent->evaluatePendingModelUpdate();
    w.ex.advance(3s);
    // Answering button 0 after 3 s takes the apply path at once instead of waiting for the
    // countdown.
    ASSERT_TRUE(w.sim.alerts.answer(w.sim.alerts.last()->id, 0));
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.console.contains(APPLY_LINE));
    // The text count is saved so the 20 s advance can show that the countdown timer stopped and
    // the apply ran only once.
    const auto texts = w.sim.alerts.last()->accessoryTexts.size();
    w.ex.advance(20s);
    // No tick after the answer.
    EXPECT_EQ(w.sim.alerts.last()->accessoryTexts.size(), texts);
    EXPECT_EQ(w.console.count(APPLY_LINE), 1u);
}

TEST(AgentModelUpdates, ApplyAndSnoozeEventsWithoutAPendingUpdateDoNothing) {
    AgentWorld w;
    w.make();
    w.startRunning();
    // With no pending update both events are ignored: after 2 h nothing is scheduled or posted and
    // the engine keeps running.
    w.events.post(SNOOZE_PENDING_MODEL_UPDATE_EVENT, nlohmann::json::object());
    w.events.post(APPLY_PENDING_MODEL_UPDATE_EVENT, nlohmann::json::object());
    w.ex.advance(2h);
    EXPECT_FALSE(w.agent->hasScheduledReminder());
    EXPECT_TRUE(w.notifications.posted.empty());
    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_FALSE(w.console.contains(APPLY_LINE));
}

TEST(AgentModelUpdates, SnoozeRemindsAgainAfterAnHour) {
    AgentWorld w;
    w.make();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.agent->evaluatePendingModelUpdate();
    w.ex.runUntilIdle();
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    // The update is 1 h old with 23 h to the deadline; snoozing schedules a reminder one hour out,
    // so the second notice arrives at exactly 3600 s and is a notice, not the forced alert.
    w.events.post(SNOOZE_PENDING_MODEL_UPDATE_EVENT, nlohmann::json::object());
    ASSERT_TRUE(w.agent->hasScheduledReminder());
    w.ex.advance(3600s - 1ms);
    EXPECT_EQ(w.notifications.posted.size(), 1u);
    w.ex.advance(1ms);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.notifications.posted.size(), 2u);
    EXPECT_FALSE(w.agent->isForcedUpdateAlertShowing());
}

TEST(AgentModelUpdates, ApplyEventRestartsWithThePendingModel) {
    AgentWorld w;
    w.make();
    w.startRunning();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.agent->evaluatePendingModelUpdate();
    // The apply event cancels the reminder at once; 2 s covers the restart delay, giving a second
    // run.
    w.events.post(APPLY_PENDING_MODEL_UPDATE_EVENT, nlohmann::json::object());
    EXPECT_FALSE(w.agent->hasScheduledReminder());
    w.ex.advance(2s);
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.console.contains(APPLY_LINE));
    EXPECT_EQ(w.runs.runs.size(), 2u);
    EXPECT_EQ(w.state(), AgentState::running);
}

TEST(AgentModelUpdates, TheEngineRestartWaitsForAHeldBackSubmission) {
    AgentWorld w;
    w.make();
    w.startRunning();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    // holding on the latest run keeps the apply waiting: for 10 s there is no apply line, no stop
    // and no new run.
    w.runs.last().holding = true;
    w.events.post(APPLY_PENDING_MODEL_UPDATE_EVENT, nlohmann::json::object());
    w.ex.advance(10s);
    EXPECT_FALSE(w.console.contains(APPLY_LINE));
    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_EQ(w.runs.runs.size(), 1u);

    // Decided: the restart follows at the next look, 500 ms apart.
    w.runs.last().holding = false;
    // The two steps add up to one 500 ms interval, so the look after the release sees holding
    // false and begins the apply.
    w.ex.advance(499ms);
    w.ex.advance(1ms);
    EXPECT_TRUE(w.console.contains(APPLY_LINE));
    w.ex.advance(2s);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.runs.runs.size(), 2u);
    EXPECT_EQ(w.state(), AgentState::running);
}

TEST(AgentModelUpdates, AStopEndsAnUpdateThatWaitedForASubmission) {
    AgentWorld w;
    w.make();
    w.startRunning();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.runs.last().holding = true;
    w.agent->applyPendingModelUpdate();
    // While it waits for the held submission, the apply shows as a scheduled reminder; a normal
    // stop cancels it, so an hour later the apply has not run.
    EXPECT_TRUE(w.agent->hasScheduledReminder());
    w.agent->stop(StopKind::normal);
    EXPECT_FALSE(w.agent->hasScheduledReminder());
    w.ex.advance(1h);
    EXPECT_FALSE(w.console.contains(APPLY_LINE));
}

TEST(AgentModelUpdates, LinkingAndStoppingClearThePendingUpdate) {
    AgentWorld w;
    w.make();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.agent->evaluatePendingModelUpdate();
    // start() drops the pending update and its reminder; a fresh update is then set so that stop()
    // can be checked on its own.
    w.agent->start();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.agent->pendingModelUpdate(), std::nullopt);
    EXPECT_FALSE(w.agent->hasScheduledReminder());

    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.agent->evaluatePendingModelUpdate();
    w.agent->stop(StopKind::normal);
    EXPECT_EQ(w.agent->pendingModelUpdate(), std::nullopt);
    EXPECT_FALSE(w.agent->hasScheduledReminder());
}

TEST(AgentModelUpdates, IntegrityFailureStopsAlertsAndRestartsAfterFiveSeconds) {
    AgentWorld w;
    w.make();
    w.startRunning();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    // The checker keeps its delegate as a weak pointer, and locking it must yield this agent, so
    // calling it is the same as the checker reporting a failure.
    auto delegate = w.checker.delegate.lock();
    ASSERT_EQ(delegate.get(), w.agent.get());
    delegate->modelIntegrityFailed();
    // The pending update is cleared synchronously; the stop with reason Manual and the alert
    // arrive only once the queue is drained.
    EXPECT_EQ(w.agent->pendingModelUpdate(), std::nullopt);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_TRUE(w.console.contains("[Agent] Stopping... Reason: Manual"));
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    EXPECT_EQ(w.notifications.posted[0].title, "Ferrowline \u2014 Security Alert");
    EXPECT_EQ(w.notifications.posted[0].body,
              "Model integrity check failed. Protection has been paused while recovering.");
    // Protection restarts exactly 5 s after the failure, checked one millisecond before and at the
    // boundary.
    w.ex.advance(5s - 1ms);
    EXPECT_EQ(w.runs.runs.size(), 1u);
    w.ex.advance(1ms);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::running);
}

TEST(AgentModelUpdates, RecoveryNoticesLeaveTheStateAlone) {
    AgentWorld w;
    w.make();
    // These notices are sent to an agent that never started; they post two notifications and leave
    // the state stopped.
    w.agent->modelRecoveryStarted();
    w.agent->modelRecoveryFailed();
    w.ex.runUntilIdle();
    ASSERT_EQ(w.notifications.posted.size(), 2u);
    EXPECT_EQ(w.notifications.posted[0].title, "Ferrowline");
    EXPECT_EQ(w.notifications.posted[0].body, "Model files missing \u2014 attempting recovery.");
    EXPECT_EQ(w.notifications.posted[1].title, "Ferrowline \u2014 Action Required");
    EXPECT_EQ(w.notifications.posted[1].body, "Model recovery failed. Please reinstall Ferrowline.");
    EXPECT_EQ(w.notifications.posted[1].category, NotificationCategory::defaultCategory);
    // Each notice has its own identifier, so neither replaces the other.
    EXPECT_NE(w.notifications.posted[0].identifier, w.notifications.posted[1].identifier);
    EXPECT_EQ(w.state(), AgentState::stopped);
}

TEST(AgentModelUpdates, AHugeAdministratorDeadlineStillSchedulesAReminder) {
    AgentWorld w;
    // 1e300 hours is far beyond what a clock duration can hold, yet a 1 h old update must still
    // get a reminder and no forced alert.
    w.sim.managedSettings.set("ModelUpdateForceDeadlineHours", 1e300);
    w.make();
    w.agent->setPendingModelUpdate(pendingSince(w, 1h));
    w.agent->evaluatePendingModelUpdate();
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.agent->hasScheduledReminder());
    EXPECT_FALSE(w.agent->isForcedUpdateAlertShowing());
}

}  // namespace
}  // namespace fl::testing
