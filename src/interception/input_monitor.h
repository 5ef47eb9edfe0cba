#pragma once

#include "accessibility/accessibility_manager.h"
#include "accessibility/target_managing.h"
#include "diagnostics/telemetry_reporter.h"
#include "interception/agent_event.h"
#include "interception/agent_stop_requester.h"
#include "interception/global_shortcut_manager.h"
#include "interception/covered_browsers.h"
#include "interception/hooked_shells.h"
#include "interception/submission_hold.h"
#include "ports/accessibility.h"
#include "ports/input_tap.h"
#include "ports/workspace.h"
#include "runtime/channel.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fl {

// The system-wide interceptor. A tap on its own thread watches left-button and key downs; a
// Return or a click on a submit control in a monitored, enabled application is swallowed and
// handed to the pipeline as an AgentEvent. Everything else, and anything it cannot qualify,
// passes. It also watches the tap's loop for a state where it keeps waking without events.
//
// One instance per protection run, created, started and stopped on the main thread (the
// recovery paths stop it from the recovery executor). Always held by a shared_ptr: the tap and
// deferred work refer to it weakly, so a released monitor is never revived by them.
class InputMonitor : public std::enable_shared_from_this<InputMonitor> {
public:
    static constexpr int zombieThreshold = 50;
    static constexpr ModifierFlags MASK_MODIFIERS = 0xFFFF0000;
    static constexpr ModifierFlags GLOBAL_SHORTCUT_MODIFIERS =
        modifier_flag::CONTROL | modifier_flag::OPTION | modifier_flag::COMMAND;
    static constexpr InputEventMask EVENT_MASK =
        eventMaskBit(InputEventType::leftMouseDown) | eventMaskBit(InputEventType::keyDown);
    static constexpr std::string_view THREAD_NAME = "com.mornvale.Ferrowline.inputmonitor";
    static constexpr std::string_view ZOMBIE_PHASE = "RunLoop_Zombie_Detected";
    static constexpr std::string_view ACCESSIBILITY_REVOKED_REASON =
        "Accessibility permissions were revoked. Please re-enable them in the desktop's accessibility settings and restart the app.";

    struct Dependencies {
        InputTap& inputTap;
        Accessibility& accessibility;  // the trust check
        Workspace& workspace;          // the running-application lookup
        AccessibilityManager& axManager;
        const TargetManaging& targetManager;
        GlobalShortcutManager& shortcuts;
        AgentStopRequester& agent;
        TelemetryReporter& telemetry;
        Console& console;
        // The main thread: agent stops, telemetry and the shortcut action go here.
        Executor& mainExecutor;
        // Off the tap thread and off the main thread: where a recovery path stops the monitor.
        Executor& recoveryExecutor;
        // Shells whose hook decides their terminal's Return; none when absent.
        HookedShells* hookedShells = nullptr;
        // Browsers whose pages our extension holds itself; none when absent.
        CoveredBrowsers* coveredBrowsers = nullptr;
    };

    static std::shared_ptr<InputMonitor> create(Dependencies deps,
                                                std::shared_ptr<AsyncChannel<AgentEvent>> continuation);
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // True when running already or once the tap and its thread exist; false when no tap can be
    // installed (the input-monitoring permission is missing).
    bool start();
    // Takes the tap down, ends the thread and finishes the stream. Safe at any time, also twice.
    void stop();
    // The pipeline's record of a submission waiting on its prompt; set before `start`.
    void setSubmissionHold(std::shared_ptr<const SubmissionHold> hold) { hold_ = std::move(hold); }

    // The decision for an ordinary event (not a tap notice), on the tap thread.
    TapVerdict handleTapEvent(const InputEvent& event);

    bool isRunning() const;
    // The registry changed: applications now monitored (or no longer) are watched (or let go) at
    // once, not only when the user next switches windows. Any thread.
    void monitoredAppsChanged();
    int wakesSinceLastEvent() const { return wakesSinceLastEvent_.load(); }

private:
    InputMonitor(Dependencies deps, std::shared_ptr<AsyncChannel<AgentEvent>> continuation);

    static TapVerdict tapCallback(const std::weak_ptr<InputMonitor>& monitor, const InputEvent& event);
    static void threadBody(const std::weak_ptr<InputMonitor>& monitor, InputTap& inputTap, TapId tap);
    void runTap(TapId tap);
    void installInterestFilter(TapId tap);
    void observeLoop(TapLoopActivity activity);
    // Lower-cased localized name of the process; "" when unknown or unnamed.
    std::string applicationName(Pid pid);
    bool isMonitoredProcess(Pid pid);
    // Space on a focused button of the application whose submission waits on a prompt (or, while
    // that application cannot say where its focus is, any Space typed in it).
    bool activatesButtonOfHeldApp(const InputEvent& event);
    // Stops the monitor off the tap thread, then asks the agent to stop on the main thread.
    void recover(StopKind kind, std::optional<std::string> reason);
    void requestAgentStop(StopKind kind, std::optional<std::string> reason);

    Dependencies deps_;
    std::shared_ptr<AsyncChannel<AgentEvent>> continuation_;
    std::shared_ptr<const SubmissionHold> hold_;

    mutable std::mutex mutex_;
    std::optional<TapId> eventTap_;
    // Set once the tap is attached to the monitor thread's loop (the loop has its source).
    bool attachedToLoop_ = false;
    std::optional<std::thread> monitorThread_;
    std::thread::id monitorThreadId_;

    std::atomic<int> wakesSinceLastEvent_{0};
};

}  // namespace fl
