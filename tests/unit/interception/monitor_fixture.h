/*
 * Runs a real InputMonitor against a simulated platform whose main and recovery executors are
 * virtual, and records what it does. The monitor is built from fixture members and writes
 * AgentEvents into a shared channel, while a coroutine spawned on the main executor moves them
 * into a shared vector. Tests configure the target apps, call startListening, drive the simulated
 * desktop, then read events(), agent.stops() or backoffPauses. Members are built in declaration
 * order, so the executors, platform and managers all exist before the monitor that refers to them.
 */
#pragma once

// A running input monitor on the virtual desktop, with recording stand-ins for the agent, the
// telemetry reporter and the secure-link panel. The main and recovery executors are virtual.

#include "accessibility/accessibility_manager.h"
#include "accessibility/target_manager.h"
#include "recording_telemetry_reporter.h"
#include "interception/global_shortcut_manager.h"
#include "interception/input_monitor.h"
#include "recording_secret_share_presenter.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::testing {

// Records each stop request; the mutex lets requestStop run on another thread while a test reads
// stops().
class RecordingStopRequester : public AgentStopRequester {
public:
    struct Stop {
        StopKind kind;
        std::optional<std::string> reason;
        // Defaulted equality lets tests compare recorded stops with EXPECT_EQ.
        friend bool operator==(const Stop&, const Stop&) = default;
    };
    void requestStop(StopKind kind, std::optional<std::string> reason) override {
        std::lock_guard lock(mutex_);
        stops_.push_back({kind, std::move(reason)});
    }
    // Returns a copy taken under the lock, so callers never see the vector while it is being
    // appended to.
    std::vector<Stop> stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Stop> stops_;
};

// Selectors that monitorChat combines to match the chat app's Send button.
inline const UISelector ROLE_BUTTON{SelectorType::role, MatchOperator::equals, "AXButton"};
inline const UISelector TITLE_SEND{SelectorType::name, MatchOperator::equals, "Send"};

class MonitorFixture {
public:
    // A caller-supplied registry replaces the fixture's own targets in the monitor's dependencies;
    // hookedShells and coveredBrowsers are passed through as given, possibly null.
    explicit MonitorFixture(sim::TapDelivery delivery = sim::TapDelivery::synchronous,
                            const TargetManaging* registry = nullptr, HookedShells* hookedShells = nullptr,
                            CoveredBrowsers* coveredBrowsers = nullptr)
        : platform(mainExecutor, delivery),
          monitor(InputMonitor::create(
              InputMonitor::Dependencies{platform.inputTap, platform.accessibility, platform.workspace, axManager,
                                         registry ? *registry : targets, shortcuts, agent, telemetry, console,
                                         mainExecutor, recoveryExecutor, hookedShells, coveredBrowsers},
              stream)) {
        // The consumer runs only when the main executor is run, for example through events() or
        // the destructor.
        consumer = spawn(mainExecutor, collect(stream, received));
    }

    ~MonitorFixture() {
        // Releasing the monitor before draining the executor gives its pending tasks and the
        // consumer a chance to finish while the other members still exist.
        monitor.reset();
        mainExecutor.runUntilIdle();
    }

    // The chat app listed (enabled or not) with its Send button as submit target, and active.
    void monitorChat(bool enabled = true) {
        targets.updateConfigs({MonitoredApp{"chat", "chatter", enabled, {{"send", TargetType::submit, {ROLE_BUTTON, TITLE_SEND}}}, std::nullopt}});
        // Uses the pid of the simulated chat app added to the desktop at construction.
        targets.setActiveApp("Chatter", chat.pid);
    }

    // Starts the monitor and waits (real time, bounded) until its loop listens.
    void startListening() {
        // ASSERT_TRUE in a void helper returns only from the helper, so callers must check for
        // fatal failures themselves.
        ASSERT_TRUE(monitor->start());
        ASSERT_TRUE(platform.inputTap.waitUntilListening(std::chrono::seconds(10)));
    }

    // Events the pipeline has taken from the stream so far.
    std::vector<AgentEvent> events() {
        // Draining the executor first lets the consumer take every event already queued; the
        // returned vector is a copy.
        mainExecutor.runUntilIdle();
        return *received;
    }

    VirtualExecutor mainExecutor;
    VirtualExecutor recoveryExecutor;
    sim::SimPlatform platform;
    CapturingConsole console;
    TargetManager targets{console};
    AccessibilityManager axManager{platform.accessibility, platform.workspace, targets,
                                   ElectronAxBridge(std::nullopt, console), console,
                                   [this](Duration d) {
                                       // Each pause is recorded, then passed to the optional hook,
                                       // which stays empty unless a test sets it.
                                       backoffPauses.push_back(d);
                                       if (onBackoffPause) onBackoffPause(d);
                                   }};
    RecordingSecretSharePresenter presenter;
    GlobalShortcutManager shortcuts{platform.workspace, presenter};
    RecordingStopRequester agent;
    RecordingTelemetryReporter telemetry;
    std::shared_ptr<AsyncChannel<AgentEvent>> stream = AsyncChannel<AgentEvent>::create();
    std::vector<Duration> backoffPauses;
    std::function<void(Duration)> onBackoffPause;
    sim::ChatApp chat = sim::addChatApp(platform.desktop);
    std::shared_ptr<std::vector<AgentEvent>> received = std::make_shared<std::vector<AgentEvent>>();
    std::shared_ptr<InputMonitor> monitor;
    TaskHandle<bool> consumer;

private:
    // The pipeline's side: takes events until the stream finishes; true once it has.
    static Task<bool> collect(std::shared_ptr<AsyncChannel<AgentEvent>> channel,
                              std::shared_ptr<std::vector<AgentEvent>> into) {
        // The shared pointers keep the channel and vector alive for as long as the coroutine holds
        // them, independently of the fixture; an empty optional from next() ends the loop.
        while (true) {
            std::optional<AgentEvent> next = co_await channel->next();
            if (!next) break;
            into->push_back(std::move(*next));
        }
        co_return true;
    }
};

}  // namespace fl::testing
