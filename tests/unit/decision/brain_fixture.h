/*
 * Builds the fixture the decision-pipeline tests share. One virtual executor drives the simulated
 * desktop, the managers and the pipeline, so each test moves time only through ex. The pipeline is
 * created from these members plus scripted doubles, and its status changes are recorded as offsets
 * from the start of the current event. Helpers build Return and click events for the chat app,
 * start processing one event, and read back the key and mouse events the chat process received.
 */
#pragma once

// A decision pipeline on the virtual desktop: a "Slack" chat window that the registry monitors,
// the built-in Slack policy, a scanner and a prompt the test scripts, and recorders for the
// incidents and status changes the pipeline hands out.

#include "accessibility/accessibility_manager.h"
#include "decision/dlp_brain.h"
#include "recording_telemetry_reporter.h"
#include "policy/allow_list_manager.h"
#include "policy/configuration_backend.h"
#include "policy/policy_manager.h"
#include "policy/rules_manager.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "configuration_doubles.h"
#include "slack_chat.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fl::brain_test {

using namespace std::chrono_literals;

// Answers scans from a table; a text it does not know is clean. Optionally takes its time, and
// then either gives up when cancelled or runs on regardless.
class ScriptedScanner : public DlpScannerProtocol {
public:
    // Keyed by the exact text passed to scan.
    std::map<std::string, std::vector<Entity>> answers;
    // Zero answers at once, without suspending.
    Duration delay = Duration::zero();
    bool honoursCancellation = true;
    // Every text handed to scan, in call order, recorded before any delay.
    std::vector<std::string> scanned;

    Task<std::vector<Entity>> scan(std::string text) override {
        scanned.push_back(text);
        if (delay > Duration::zero()) {
            if (honoursCancellation) {
                (void)co_await sleep(delay);
            } else {
                // A blocked request: the deadline cannot cut it short.
                Task<void> wait = uncancellableSleep(delay);
                // Awaiting the wrapper keeps this scan suspended for the full delay even when the
                // caller's context is cancelled.
                co_await std::move(wait);
            }
        }
        auto it = answers.find(text);
        co_return it == answers.end() ? std::vector<Entity>{} : it->second;
    }

private:
    static Task<void> uncancellableSleep(Duration d) {
        // Reruns the sleep under a context that has the current executor and a default-constructed
        // second part, so the caller's cancellation does not reach it.
        TaskContext ctx = co_await currentContext();
        Task<bool> inner = sleepWithoutToken(d);
        (void)co_await std::move(inner).withContext(TaskContext{ctx.executor, {}});
    }
    // Wraps sleep in a task of its own so withContext can replace that task's context.
    static Task<bool> sleepWithoutToken(Duration d) { co_return co_await sleep(d); }
};

using test_support::RecordingIncidents;

// Both conditions sit in one group: the data type must equal label and the app name must contain
// app. The name copies the id, and severity is always "High".
inline PolicyRule rule(std::string id, PolicyAction action, std::string label, std::string app) {
    PolicyRule r;
    r.id = std::move(id);
    r.name = r.id;
    r.severity = "High";
    r.action = action;
    r.conditions = {PolicyConditionGroup{{PolicyCondition{"SensitiveDataType", "Equals", std::move(label)},
                                          PolicyCondition{"AppName", "Contains", std::move(app)}}}};
    return r;
}

// Start and end are offsets into the scanned text.
inline Entity entity(std::string label, std::string text, std::int64_t start, std::int64_t end) {
    return Entity{std::move(label), std::move(text), start, end};
}

class BrainTest : public ::testing::Test {
protected:
    // The monitored chat app and its policy are added before the pipeline is created, so they are
    // already in place when it is built.
    BrainTest() {
        chat = test_support::addMonitoredSlack(platform.desktop, targets, policies);
        brain = makeBrain();
    }
    // The pipeline is released before the directory handed to the sanitizer is removed.
    ~BrainTest() override {
        brain.reset();
        std::filesystem::remove_all(tmp);
    }

    // The decisions the pipeline wrote for the log file.
    struct RecordedDecisions : DecisionLog {
        std::vector<DecisionRecord> records;
        void record(const DecisionRecord& r) override { records.push_back(r); }
    } decisions;

    std::shared_ptr<DlpBrain> makeBrain() {
        DlpBrainServices services{ex,       console,  axManager, platform.accessibility, platform.workspace,
                                  platform.pasteboard, platform.injector, rules, allowList, policies, telemetry,
                                  prompts,  incidents, sanitizer, &decisions};
        // The status callback reaches the pipeline only through a weak pointer, because a shared
        // one held by the pipeline's own callback would keep it alive.
        std::weak_ptr<DlpBrain>* slot = &weakBrain;
        auto made = DlpBrain::create(stream, scanner, monitor, [this, slot](std::optional<AgentStatus> status) {
            // Status times are offsets from start, which process resets for each event.
            statuses.push_back({ex.now() - start, status});
            // As the agent does: hiding the status also drops a pending one.
            if (auto b = slot->lock(); b && !status) b->cancelPendingHudTask();
        }, services);
        // The slot is filled only after create returns, so a hide during creation finds it empty
        // and skips the cancel.
        weakBrain = made;
        return made;
    }

    // userData is copied into both the key event and retryCount.
    AgentEvent returnEvent(ModifierFlags flags = 0, std::int64_t userData = 0) const {
        AgentEvent e;
        e.type = AgentEventType::enterKey;
        // The raw key-down targets the chat process and has no location.
        e.cgEvent = InputEvent{InputEventType::keyDown, key_code::RETURN, flags, userData, chat.pid, {}};
        e.pid = chat.pid;
        e.appName = "slack";
        e.retryCount = userData;
        e.flags = flags;
        return e;
    }

    AgentEvent clickEvent() {
        AgentEvent e;
        e.type = AgentEventType::click;
        // A left mouse-down at the send control's centre, carrying that control's accessibility
        // handle as the clicked element.
        e.cgEvent = InputEvent{InputEventType::leftMouseDown, 0, 0, 0, chat.pid, chat.sendCenter()};
        e.pid = chat.pid;
        e.appName = "slack";
        e.location = chat.sendCenter();
        e.element = platform.accessibility.handleFor(chat.sendButton);
        e.elementRole = "AXButton";
        return e;
    }

    // Starts processing one event; the clock stays where it is.
    TaskHandle<void> process(AgentEvent event) {
        // Resetting start makes elapsed and the status times count from this event.
        start = ex.now();
        auto handle = spawn(ex, brain->processEvent(std::move(event)));
        // Work scheduled for a later time stays pending until the test advances ex.
        ex.runUntilIdle();
        return handle;
    }
    Duration elapsed() const { return ex.now() - start; }

    void type(const std::string& text) { platform.desktop.setValue(chat.field, text); }

    std::vector<sim::ReceivedEvent> keyDowns() const { return platform.desktop.receivedKeyDowns(chat.pid); }
    // Keeps only the left mouse-downs among the chat process's received events, in the order they
    // arrived.
    std::vector<sim::ReceivedEvent> mouseDowns() const {
        std::vector<sim::ReceivedEvent> out;
        for (const auto& r : platform.desktop.receivedEvents(chat.pid)) {
            if (r.event.type == InputEventType::leftMouseDown) out.push_back(r);
        }
        return out;
    }

    struct StatusChange {
        Duration at;
        std::optional<AgentStatus> status;
    };

    // The name joins the process id and the current test name, so separate processes and separate
    // tests get separate directories.
    static std::filesystem::path freshTmp() {
        return std::filesystem::temp_directory_path() /
               ("fl-brain-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // Members are built in declaration order, so ex comes before everything that takes it.
    VirtualExecutor ex;
    sim::SimPlatform platform{ex};
    CapturingConsole console;
    TargetManager targets{console};
    std::vector<Duration> blockingSleeps;
    std::function<void(Duration)> onBlockingSleep;
    // The blocking-sleep callback records each duration and runs onBlockingSleep, so a test can
    // change the desktop in the middle of a back-off. It never moves ex's clock.
    AccessibilityManager axManager{platform.accessibility, platform.workspace, targets,
                                   ElectronAxBridge(std::nullopt, console), console, [this](Duration d) {
                                       blockingSleeps.push_back(d);
                                       if (onBlockingSleep) onBlockingSleep(d);
                                   }};
    PolicyManager policies{targets, console};
    RecordingTelemetryReporter telemetry;
    RulesManager rules{ex, telemetry, console};
    test_support::ScriptedConfigurationBackend backend;
    AllowListManager allowList{backend, ex, console};
    test_support::ScriptedPrompts prompts;
    RecordingIncidents incidents;
    test_support::RecordingSecretFiles tracking;
    // The directory is created while this member is built, before sanitizer, which is declared
    // after it and receives it.
    std::filesystem::path tmp = [] {
        auto p = freshTmp();
        std::filesystem::create_directories(p);
        return p;
    }();
    TerminalSecretSanitizer sanitizer{tmp, tracking};
    ScriptedScanner scanner;
    // Handed to the pipeline as the input monitor; a test resets it to take the monitor away.
    std::shared_ptr<int> monitor = std::make_shared<int>(0);
    DlpBrain::Stream stream = AsyncChannel<AgentEvent>::create();
    std::vector<StatusChange> statuses;
    std::weak_ptr<DlpBrain> weakBrain;
    // Filled in the constructor body, after every member above exists.
    sim::ChatApp chat;
    std::shared_ptr<DlpBrain> brain;
    // Set by process; it stays zero until the first event.
    TimePoint start{};
};

}  // namespace fl::brain_test
