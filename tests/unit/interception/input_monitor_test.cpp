#include "interception/clipboard_helper.h"
#include "monitor_fixture.h"

#include <pthread.h>

#include <filesystem>
#include <fstream>

#include <thread>

namespace fl {
namespace {

using testing::MonitorFixture;
using testing::RecordingStopRequester;
using Stop = RecordingStopRequester::Stop;

class InputMonitorTest : public ::testing::Test, public MonitorFixture {};

// ---- Return ----------------------------------------------------------------------------------

TEST_F(InputMonitorTest, ReturnInAMonitoredAppIsHeldBackAsExactlyOneEventWithItsFlags) {
    monitorChat();
    startListening();

    for (ModifierFlags flags : {ModifierFlags{0}, modifier_flag::SHIFT, modifier_flag::OPTION | modifier_flag::COMMAND}) {
        SCOPED_TRACE(flags);
        received->clear();
        platform.desktop.clearReceivedEvents(chat.pid);

        EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN, flags));

        EXPECT_TRUE(platform.desktop.receivedKeyDowns(chat.pid).empty());
        const auto got = events();
        ASSERT_EQ(got.size(), 1u);
        const AgentEvent& e = got[0];
        EXPECT_EQ(e.type, AgentEventType::enterKey);
        EXPECT_EQ(e.cgEvent.type, InputEventType::keyDown);
        EXPECT_EQ(e.cgEvent.keyCode, key_code::RETURN);
        EXPECT_EQ(e.pid, chat.pid);
        EXPECT_EQ(e.appName, "chatter");
        EXPECT_EQ(e.location, (Point{0, 0}));
        EXPECT_EQ(e.retryCount, 0);
        EXPECT_EQ(e.flags, std::optional<ModifierFlags>(flags));
        EXPECT_FALSE(e.element.has_value());
        EXPECT_FALSE(e.elementRole.has_value());
    }
    EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());
}

TEST_F(InputMonitorTest, OtherKeysAndUnwatchedAppsPassUntouched) {
    const Pid other = platform.desktop.addApp(sim::AppSpec{.name = "Notes"});
    struct Case {
        const char* what;
        std::function<void()> configure;
        Pid frontmost;
        KeyCode key;
    };
    const std::vector<Case> cases{
        {"keypad Enter", [&] { monitorChat(); }, chat.pid, key_code::KEYPAD_ENTER},
        {"a letter", [&] { monitorChat(); }, chat.pid, key_code::U},
        {"Return in an unlisted app", [&] { monitorChat(); }, other, key_code::RETURN},
        {"Return in a disabled app", [&] { monitorChat(false); }, chat.pid, key_code::RETURN},
        {"Return with an empty registry", [&] { targets.updateConfigs({}); }, chat.pid, key_code::RETURN},
    };
    startListening();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.configure();
        platform.desktop.activate(c.frontmost);
        platform.desktop.clearReceivedEvents(c.frontmost);

        EXPECT_TRUE(platform.desktop.pressKey(c.key));

        const auto downs = platform.desktop.receivedKeyDowns(c.frontmost);
        ASSERT_EQ(downs.size(), 1u);
        EXPECT_EQ(downs[0].event.keyCode, c.key);
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(InputMonitorTest, SpaceIsHeldOnlyOnAButtonOfTheAppWhosePromptIsOpen) {
    auto hold = std::make_shared<SubmissionHold>();
    monitor->setSubmissionHold(hold);
    monitorChat();
    startListening();
    struct Case {
        const char* what;
        std::optional<Pid> held;
        bool onButton;
        bool answers;  // the app says where its focus is
        bool swallowed;
    };
    const Pid other = chat.pid + 1000;
    for (const Case& c : {Case{"no prompt open, field focused", std::nullopt, false, true, false},
                          Case{"no prompt open, Send focused", std::nullopt, true, true, false},
                          Case{"prompt open, typing in the field", chat.pid, false, true, false},
                          Case{"prompt open for another app, Send focused", other, true, true, false},
                          Case{"prompt open, Send focused", chat.pid, true, true, true},
                          // Too slow to tell: it may be Send, so the pipeline decides.
                          Case{"prompt open, the app not answering", chat.pid, true, false, true},
                          Case{"no prompt open, the app not answering", std::nullopt, true, false, false}}) {
        SCOPED_TRACE(c.what);
        if (c.held) {
            hold->hold(*c.held);
        } else {
            hold->release();
        }
        platform.desktop.focus(c.onButton ? chat.sendButton : chat.field);
        platform.desktop.setAppResponsive(chat.pid, c.answers);
        received->clear();
        platform.desktop.clearReceivedEvents(chat.pid);

        EXPECT_EQ(platform.desktop.pressKey(key_code::SPACE), !c.swallowed);

        const auto got = events();
        if (c.swallowed) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, AgentEventType::enterKey);
            EXPECT_EQ(got[0].cgEvent.keyCode, key_code::SPACE);
            EXPECT_EQ(got[0].pid, chat.pid);
            EXPECT_TRUE(platform.desktop.receivedKeyDowns(chat.pid).empty());
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(platform.desktop.receivedKeyDowns(chat.pid).size(), 1u);
        }
    }
}

TEST_F(InputMonitorTest, AppNamesAreMatchedAfterNormalisingAndLowerCasing) {
    // The registry keys "chatter"; the app reports its name with upper case and an invisible mark.
    const Pid shouting = platform.desktop.addApp(sim::AppSpec{.name = "  CHATTER\u200E"});
    monitorChat();
    startListening();
    platform.desktop.activate(shouting);

    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pid, shouting);
    EXPECT_EQ(got[0].appName, "  chatter\u200E");
}

TEST_F(InputMonitorTest, AnAppTheWorkspaceCannotFindIsNotWatched) {
    monitorChat();
    startListening();
    platform.workspace.hideApplication(chat.pid);

    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(platform.desktop.receivedKeyDowns(chat.pid).size(), 1u);
}

TEST_F(InputMonitorTest, PortsThatWatchPerAppAreToldWhichAppsMatter) {
    const Pid other = platform.desktop.addApp(sim::AppSpec{.name = "Notes"});
    monitorChat();
    startListening();
    const TapId tap = 1;  // the only tap this desktop has made
    ASSERT_EQ(platform.inputTap.createdTapCount(), 1);

    EXPECT_EQ(platform.inputTap.interestedIn(tap, chat.pid), std::optional<bool>(true));
    EXPECT_EQ(platform.inputTap.interestedIn(tap, other), std::optional<bool>(false));
    monitorChat(false);
    EXPECT_EQ(platform.inputTap.interestedIn(tap, chat.pid), std::optional<bool>(false));
}

// ---- user data -------------------------------------------------------------------------------

TEST_F(InputMonitorTest, OurOwnMarkPassesEvenInAMonitoredAppAndAnyOtherUserDataIsTheRetryCount) {
    monitorChat();
    startListening();

    InputEvent marked{InputEventType::keyDown, key_code::RETURN, 0, ClipboardHelper::MAGIC_NUMBER, chat.pid, {}};
    EXPECT_TRUE(platform.desktop.sendUserEvent(marked));
    EXPECT_TRUE(events().empty());

    InputEvent retried{InputEventType::keyDown, key_code::RETURN, 0, 3, chat.pid, {}};
    EXPECT_FALSE(platform.desktop.sendUserEvent(retried));
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].retryCount, 3);
    EXPECT_EQ(got[0].cgEvent.userData, 3);
}

// ---- clicks ----------------------------------------------------------------------------------

TEST_F(InputMonitorTest, ClickOnTheSubmitControlIsHeldBackWithTheControlAndTheHitRole) {
    monitorChat();
    startListening();

    EXPECT_FALSE(platform.desktop.click(chat.sendCenter()));

    EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 0);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    const AgentEvent& e = got[0];
    EXPECT_EQ(e.type, AgentEventType::click);
    EXPECT_EQ(e.cgEvent.type, InputEventType::leftMouseDown);
    EXPECT_EQ(e.pid, chat.pid);
    EXPECT_EQ(e.appName, "chatter");
    EXPECT_EQ(e.location, chat.sendCenter());
    EXPECT_EQ(e.retryCount, 0);
    ASSERT_TRUE(e.element.has_value());
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*e.element), chat.sendButton);
    EXPECT_EQ(e.elementRole, std::optional<std::string>("AXButton"));
    EXPECT_FALSE(e.flags.has_value());
    EXPECT_TRUE(backoffPauses.empty());
}

TEST_F(InputMonitorTest, AClickOnSendIsHeldBeforeTheDesktopSaysItsAppIsActive) {
    // The prompt (our own window) was active; the click on the chat's Send is what activates it.
    monitorChat();
    targets.setActiveApp("ferrowline", 4242);
    startListening();

    EXPECT_FALSE(platform.desktop.click(chat.sendCenter()));

    EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 0);
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].element.has_value());
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*got[0].element), chat.sendButton);
}

TEST_F(InputMonitorTest, WhileAPromptHoldsTheAppOnlyAClickOnItsFieldGoesThrough) {
    auto hold = std::make_shared<SubmissionHold>();
    monitor->setSubmissionHold(hold);
    const UISelector textArea{SelectorType::role, MatchOperator::equals, "AXTextArea"};
    targets.updateConfigs({MonitoredApp{"chat", "chatter", true,
                                        {{"field", TargetType::input, {textArea}},
                                         {"send", TargetType::submit, {testing::ROLE_BUTTON, testing::TITLE_SEND}}},
                                        std::nullopt}});
    targets.setActiveApp("Chatter", chat.pid);
    startListening();
    hold->hold(chat.pid);
    struct Case {
        const char* what;
        std::function<Point()> at;
        bool answers;
        bool swallowed;
    };
    const std::vector<Case> cases{
        {"on the field, to edit it", [&] { return chat.fieldCenter(); }, true, false},
        {"on Send", [&] { return chat.sendCenter(); }, true, true},
        {"on Send, the app too slow to say what is there", [&] { return chat.sendCenter(); }, false, true},
        {"elsewhere in the window", [&] { return Point{chat.sendCenter().x, chat.fieldCenter().y - 60}; }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        received->clear();
        platform.desktop.setAppResponsive(chat.pid, c.answers);
        EXPECT_EQ(platform.desktop.click(c.at()), !c.swallowed);
        EXPECT_EQ(events().size(), c.swallowed ? 1u : 0u);
        EXPECT_EQ(platform.desktop.pressCount(chat.sendButton), 0);
    }
    platform.desktop.setAppResponsive(chat.pid, true);
    hold->release();
    received->clear();
    EXPECT_TRUE(platform.desktop.click(chat.fieldCenter())) << "without a prompt a click elsewhere is not looked at";
}

TEST_F(InputMonitorTest, TheRoleIsTheHitElementsEvenWhenTheControlIsFoundAfterABackOff) {
    // The pointer first hits the button's label; while the monitor pauses, the app rebuilds the
    // button without it, and the button is found at the same spot.
    monitorChat();
    sim::ElementSpec label;
    label.role = "AXStaticText";
    label.frame = chat.sendFrame;
    const sim::SimNodeId caption = platform.desktop.addElement(chat.sendButton, label);
    onBackoffPause = [&](Duration) { platform.desktop.removeElement(caption); };
    startListening();

    EXPECT_FALSE(platform.desktop.click(chat.sendCenter()));

    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].element.has_value());
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*got[0].element), chat.sendButton);
    EXPECT_EQ(got[0].elementRole, std::optional<std::string>("AXStaticText"));
    EXPECT_EQ(backoffPauses.size(), 1u);
}

TEST_F(InputMonitorTest, ClicksThatQualifyForNothingPass) {
    monitorChat();
    startListening();

    // On the message field: an element with a role, but no submit control.
    EXPECT_TRUE(platform.desktop.click(chat.fieldCenter()));
    EXPECT_EQ(backoffPauses.size(), 3u);  // the full back-off before giving up
    EXPECT_TRUE(events().empty());
    // On empty desktop space nothing is hit, so there is nothing to wait for.
    platform.desktop.click(Point{5000, 5000});
    EXPECT_EQ(backoffPauses.size(), 3u);
    EXPECT_TRUE(events().empty());

    // The Send button of an unlisted app.
    sim::ChatAppOptions options;
    options.name = "Other Chat";
    options.frame = makeRect(1000, 100, 600, 400);
    const sim::ChatApp unlisted = sim::addChatApp(platform.desktop, options);
    EXPECT_TRUE(platform.desktop.click(unlisted.sendCenter()));
    EXPECT_TRUE(events().empty());
}

// ---- global shortcut -------------------------------------------------------------------------

TEST_F(InputMonitorTest, TheGlobalShortcutIsSwallowedEverywhereOnlyWithExactlyItsModifiers) {
    const Pid other = platform.desktop.addApp(sim::AppSpec{.name = "Notes"});
    monitorChat();
    startListening();
    constexpr ModifierFlags CTRL_OPT_CMD = modifier_flag::CONTROL | modifier_flag::OPTION | modifier_flag::COMMAND;

    struct Case {
        const char* what;
        Pid app;
        ModifierFlags flags;
        bool swallowed;
    };
    const std::vector<Case> cases{
        {"in an unlisted app", other, CTRL_OPT_CMD, true},
        {"in a monitored app", chat.pid, CTRL_OPT_CMD, true},
        {"with a low device bit set", other, CTRL_OPT_CMD | 0x100, true},
        {"with Shift", other, CTRL_OPT_CMD | modifier_flag::SHIFT, false},
        {"with Caps Lock", other, CTRL_OPT_CMD | modifier_flag::CAPS_LOCK, false},
        {"with Function", other, CTRL_OPT_CMD | modifier_flag::FUNCTION, false},
        {"without Option", other, modifier_flag::CONTROL | modifier_flag::COMMAND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform.desktop.activate(c.app);
        const auto before = presenter.requests().size();

        EXPECT_EQ(platform.desktop.pressKey(key_code::G, c.flags), !c.swallowed);
        mainExecutor.runUntilIdle();

        EXPECT_EQ(presenter.requests().size(), before + (c.swallowed ? 1 : 0));
        EXPECT_TRUE(events().empty());
    }
    for (const auto& r : presenter.requests()) {
        EXPECT_EQ(r, (RecordingSecretSharePresenter::Request{std::nullopt, true}));
    }
}

TEST_F(InputMonitorTest, TheShortcutActionRunsLaterOnTheMainExecutor) {
    startListening();
    EXPECT_FALSE(platform.desktop.pressKey(key_code::G, modifier_flag::CONTROL | modifier_flag::OPTION |
                                                              modifier_flag::COMMAND));
    EXPECT_TRUE(presenter.requests().empty());  // not inside the tap callback
    EXPECT_TRUE(platform.workspace.activations().empty());

    mainExecutor.runUntilIdle();
    ASSERT_EQ(presenter.requests().size(), 1u);
    const auto activations = platform.workspace.activations();
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_TRUE(activations[0].self);
    EXPECT_TRUE(activations[0].ignoringOtherApps);
}

// ---- start and stop --------------------------------------------------------------------------

TEST_F(InputMonitorTest, StartInstallsOneTapOnItsOwnLoopAndSaysSo) {
    startListening();
    EXPECT_TRUE(monitor->isRunning());
    EXPECT_TRUE(monitor->start());
    EXPECT_EQ(platform.inputTap.createdTapCount(), 1);
    EXPECT_EQ(platform.inputTap.liveTapCount(), 1);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"[Monitor] Creating Input Tap...",
                                                         "✅ [Monitor] Input Tap Created & Listening!",
                                                         "🎬 Input Loop Started"}));
}

TEST_F(InputMonitorTest, WithoutATapStartFailsWithTheTwoLinesAndLeavesNothingBehind) {
    platform.inputTap.setCreationAllowed(false);

    EXPECT_FALSE(monitor->start());

    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "❌ [FATAL] CGEvent.tapCreate returned nil.",
                  "   This usually means 'Input Monitoring' permission is missing or the binary signature changed."}));
}

TEST_F(InputMonitorTest, StopTakesTheTapDownAndEndsThePipelinesLoop) {
    monitorChat();
    startListening();
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));

    monitor->stop();

    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_EQ(events().size(), 1u);  // what was yielded before still arrives
    ASSERT_TRUE(consumer.done());
    EXPECT_TRUE(consumer.get());
    // The user's input flows freely again.
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    monitor->stop();  // twice is harmless
}

TEST_F(InputMonitorTest, StopBeforeAnythingRanIsHarmless) {
    monitor->stop();
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_TRUE(stream->isFinished());
}

// How many threads of this process carry the monitor thread's name.
int monitorThreadCount() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "inputmonitor" ? 1 : 0;
    }
    return count;
}

TEST_F(InputMonitorTest, StopRightAfterStartNeverLeavesATapOrThreadBehind) {
    // A monitor an earlier test stopped from its own thread lets that thread finish on its own.
    for (int i = 0; i < 500 && monitorThreadCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(monitorThreadCount(), 0);
    const int before = 0;
    // Whether the thread got to its setup first or not, the tap and the thread are gone
    // afterwards, and the console tells which of the two happened, in full.
    const std::vector<std::string> stoppedFirst = {"[Monitor] Aborting setup: Service was stopped."};
    const std::vector<std::string> setUpFirst = {"[Monitor] Creating Input Tap...",
                                                 "✅ [Monitor] Input Tap Created & Listening!"};
    const std::vector<std::string> loopRan = {"[Monitor] Creating Input Tap...",
                                              "✅ [Monitor] Input Tap Created & Listening!", "🎬 Input Loop Started"};
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        console.clear();
        auto channel = AsyncChannel<AgentEvent>::create();
        auto m = InputMonitor::create(
            InputMonitor::Dependencies{platform.inputTap, platform.accessibility, platform.workspace, axManager,
                                       targets, shortcuts, agent, telemetry, console, mainExecutor,
                                       recoveryExecutor},
            channel);
        ASSERT_TRUE(m->start());
        m->stop();
        EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
        EXPECT_EQ(monitorThreadCount(), before);
        const auto lines = console.lines();
        EXPECT_TRUE(lines == stoppedFirst || lines == setUpFirst || lines == loopRan) << ::testing::PrintToString(lines);
    }
    // And once it is surely listening, a stop shows the full setup and ends the thread.
    console.clear();
    startListening();
    EXPECT_EQ(monitorThreadCount(), before + 1);
    monitor->stop();
    EXPECT_EQ(console.lines(), loopRan);
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_EQ(monitorThreadCount(), before);
}

TEST_F(InputMonitorTest, ReleasingARunningMonitorStopsIt) {
    startListening();
    monitor.reset();
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_TRUE(stream->isFinished());
}

// ---- recovery paths --------------------------------------------------------------------------

TEST_F(InputMonitorTest, RevokedAccessibilityLetsTheEventPassThenStopsMonitorAndAgentFatally) {
    monitorChat();
    startListening();
    platform.accessibility.setTrusted(false);

    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN));
    EXPECT_EQ(console.lines().back(), "⚠️ [Monitor] Input Tap disabled by turning accessibility off. false false");
    EXPECT_TRUE(events().empty());

    // First the monitor stops, off the tap thread...
    EXPECT_TRUE(monitor->isRunning());
    recoveryExecutor.runUntilIdle();
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_EQ(platform.inputTap.liveTapCount(), 0);
    EXPECT_TRUE(agent.stops().empty());
    // ...then the agent, on the main executor.
    mainExecutor.runUntilIdle();
    EXPECT_EQ(agent.stops(), (std::vector<Stop>{{StopKind::fatal, std::string(InputMonitor::ACCESSIBILITY_REVOKED_REASON)}}));
    EXPECT_EQ(InputMonitor::ACCESSIBILITY_REVOKED_REASON,
              "Accessibility permissions were revoked. Please re-enable them in the desktop's accessibility settings and restart the app.");
}

TEST_F(InputMonitorTest, RevokedAccessibilityWinsOverATapDisabledNotice) {
    startListening();
    platform.accessibility.setTrusted(false);
    platform.inputTap.simulateTapDisabled(InputEventType::tapDisabledByTimeout);
    recoveryExecutor.runUntilIdle();
    mainExecutor.runUntilIdle();

    EXPECT_EQ(console.lines().back(), "⚠️ [Monitor] Input Tap disabled by turning accessibility off. false true");
    ASSERT_EQ(agent.stops().size(), 1u);
    EXPECT_EQ(agent.stops()[0].kind, StopKind::fatal);
}

TEST_F(InputMonitorTest, ATapTheSystemSwitchedOffIsNeverReenabledButTheAgentIsInterrupted) {
    for (auto [notice, line] : {std::pair{InputEventType::tapDisabledByTimeout, "⚠️ [Monitor] Input Tap timed out. true true"},
                                std::pair{InputEventType::tapDisabledByUserInput, "⚠️ [Monitor] Input Tap timed out. true false"}}) {
        SCOPED_TRACE(line);
        MonitorFixture f;
        f.startListening();

        f.platform.inputTap.simulateTapDisabled(notice);

        EXPECT_EQ(f.console.lines().back(), line);
        f.recoveryExecutor.runUntilIdle();
        EXPECT_FALSE(f.monitor->isRunning());
        EXPECT_EQ(f.platform.inputTap.liveTapCount(), 0);
        f.mainExecutor.runUntilIdle();
        EXPECT_EQ(f.agent.stops(), (std::vector<Stop>{{StopKind::interrupted, std::nullopt}}));
    }
}

TEST_F(InputMonitorTest, ARecoveryForAMonitorReleasedMeanwhileDoesNothing) {
    startListening();
    platform.inputTap.simulateTapDisabled(InputEventType::tapDisabledByTimeout);
    monitor.reset();
    recoveryExecutor.runUntilIdle();
    mainExecutor.runUntilIdle();
    EXPECT_TRUE(agent.stops().empty());
}

// ---- zombie loop -----------------------------------------------------------------------------

TEST_F(InputMonitorTest, ALoopThatWakesMoreThanFiftyTimesWithoutEventsStopsTheAgentOnEveryFurtherWake) {
    startListening();

    platform.inputTap.simulateLoopWakes(50);
    mainExecutor.runUntilIdle();
    EXPECT_TRUE(agent.stops().empty());
    EXPECT_TRUE(telemetry.reports().empty());

    platform.inputTap.simulateLoopWakes(1);
    EXPECT_EQ(console.lines().back(), "🧟‍♂️ Zombie Detected: 51 wakes without a valid event.");
    EXPECT_TRUE(agent.stops().empty());  // only through the main executor
    mainExecutor.runUntilIdle();
    EXPECT_EQ(agent.stops(), (std::vector<Stop>{{StopKind::fatal, std::nullopt}}));
    EXPECT_EQ(telemetry.reports(), (std::vector<RecordingTelemetryReporter::Report>{
                                       {"Zombie Detected: 51 wakes without a valid event.", "RunLoop_Zombie_Detected"}}));

    platform.inputTap.simulateLoopWakes(2);
    mainExecutor.runUntilIdle();
    EXPECT_EQ(agent.stops().size(), 3u);
    EXPECT_EQ(telemetry.reports().back().message, "Zombie Detected: 53 wakes without a valid event.");
}

TEST_F(InputMonitorTest, AnyHandledEventResetsTheWakeCount) {
    startListening();
    platform.inputTap.simulateLoopWakes(49);
    // The keystroke's own wake is the 50th; being handled starts the count afresh.
    EXPECT_TRUE(platform.desktop.pressKey(key_code::U));
    EXPECT_EQ(monitor->wakesSinceLastEvent(), 0);
    platform.inputTap.simulateLoopWakes(50);
    mainExecutor.runUntilIdle();
    EXPECT_TRUE(agent.stops().empty());
}

// ---- on the tap's own thread -----------------------------------------------------------------

// Records where the registry is read from.
class ThreadRecordingRegistry : public TargetManaging {
public:
    explicit ThreadRecordingRegistry(const TargetManaging& inner) : inner_(inner) {}
    bool isMonitored(std::string_view appName) const override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex_);
        threads_.push_back({std::this_thread::get_id(), name});
        return inner_.isMonitored(appName);
    }
    std::vector<std::pair<std::thread::id, std::string>> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    const TargetManaging& inner_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::thread::id, std::string>> threads_;
};

TEST(InputMonitorOnItsThread, DecidesOnTheNamedMonitorThreadAndReadsTheRegistryThere) {
    CapturingConsole registryConsole;
    TargetManager registry{registryConsole};
    ThreadRecordingRegistry recording{registry};
    MonitorFixture f(sim::TapDelivery::tapThread, &recording);
    registry.updateConfigs({MonitoredApp{"chat", "chatter", true, {}, std::nullopt}});
    f.startListening();

    EXPECT_FALSE(f.platform.desktop.pressKey(key_code::RETURN, modifier_flag::SHIFT));
    EXPECT_TRUE(f.platform.desktop.pressKey(key_code::U));

    // The consumer resumes on the main executor once the tap thread has posted.
    while (f.events().empty()) ASSERT_TRUE(f.mainExecutor.waitForPost(std::chrono::seconds(10)));
    const auto got = f.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, std::optional<ModifierFlags>(modifier_flag::SHIFT));

    const auto reads = recording.threads();
    ASSERT_FALSE(reads.empty());
    for (const auto& [id, name] : reads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(name, "inputmonitor");
    }
    f.monitor->stop();
    EXPECT_EQ(f.platform.inputTap.liveTapCount(), 0);
}

}  // namespace
}  // namespace fl
