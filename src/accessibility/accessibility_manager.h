#pragma once

#include "accessibility/electron_ax_bridge.h"
#include "accessibility/target_manager.h"
#include "accessibility/target_matcher.h"
#include "accessibility/terminal_text.h"
#include "ports/accessibility.h"
#include "ports/workspace.h"
#include "runtime/clock.h"
#include "runtime/console.h"
#include "runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace fl {

// Every read and write of other applications' UI elements: focus, hit tests, owning process,
// field text (with a terminal reading), submit-control and input-field recognition, redaction
// write-back and waking up lazily built accessibility trees. Callable from the main thread and
// the tap thread; holds no state of its own beyond the editor bridge.
class AccessibilityManager {
public:
    // Blocks the calling thread; only the submit back-off uses it, on the tap thread.
    using BlockingSleep = std::function<void(Duration)>;
    static void sleepThisThread(Duration d);

    static constexpr Duration SUBMIT_BACKOFF_DELAYS[] = {std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                                         std::chrono::milliseconds(20)};
    static constexpr int INPUT_SEARCH_MAX_DEPTH = 25;
    static constexpr double INPUT_SEARCH_HORIZONTAL_TOLERANCE = 200;
    static constexpr double OVERLAY_AREA_RATIO = 0.95;
    static constexpr int FOCUS_RECOVERY_ATTEMPTS = 40;
    static constexpr Duration FOCUS_RECOVERY_INTERVAL = std::chrono::milliseconds(50);

    AccessibilityManager(Accessibility& ax, Workspace& workspace, TargetManager& targets,
                         ElectronAxBridge electronAxBridge, Console& console,
                         BlockingSleep blockingSleep = &AccessibilityManager::sleepThisThread);
    ~AccessibilityManager();
    AccessibilityManager(const AccessibilityManager&) = delete;
    AccessibilityManager& operator=(const AccessibilityManager&) = delete;

    // The focused element. When the desktop has none to report (a lazily built tree), switches
    // the frontmost app's accessibility on and asks again every 50 ms, up to 40 times, on the
    // task's executor.
    Task<std::optional<AxElement>> getFocusedElement();

    std::optional<AxElement> elementAtPosition(Point point);
    std::optional<Pid> pidOfElement(const AxElement& element);
    std::optional<std::string> stringAttribute(const AxElement& element, std::string_view attribute);

    // The field's text, non-empty; in a terminal-like app only the command being typed.
    // `announce` false reads without console lines (a watch that reads the same field often).
    std::optional<std::string> getText(const AxElement& element, bool announce = true);
    // The command on the last non-blank line of a terminal buffer, without its prompt (for a
    // terminal that gives no insertion point).
    std::optional<std::string> extractTerminalCommand(std::string_view rawText, bool announce = true);

    bool replaceText(const AxElement& element, const std::string& newText);

    // The configured submit control under `point`: the hit itself, or the element found there
    // after short blocking pauses while the app finishes updating its tree. The controls are
    // those of `appName` (the lower-cased name of the app clicked), or of the active app.
    std::optional<AxElement> findSubmitElement(const AxElement& hit, Point point,
                                               std::optional<std::string_view> appName = std::nullopt);
    // Whether `element` itself is one of the submit controls of `appName` or of the active app
    // (no back-off: for a control that has the keyboard focus, which the app has already laid out).
    bool isSubmitControl(const AxElement& element, std::optional<std::string_view> appName = std::nullopt);
    // The focused element as the desktop reports it right now, without recovery attempts.
    std::optional<AxElement> focusedElementNow();
    // The active app's input field that belongs to a click at `point`, in the frontmost window.
    std::optional<AxElement> findInputNear(Point point);
    // Whether `element` matches any input target of the active app (each consulted in list order).
    bool isInputTarget(const AxElement& element);
    // Transparent layers that cover (nearly) their whole window are never a submit control.
    bool isWindowSizedOverlay(const AxElement& element);

    // Asks the app to build its accessibility tree (and, for supported editors, to expose their
    // panes); errors are ignored. False when the app has no accessibility at all (it started
    // before the desktop's accessibility was on, and only a restart brings it).
    bool wakeUp(Pid pid);
    // Reads the app's focused element once, quietly, so that the accessibility connection to a
    // newly activated app is open and its tree looked up before the user's first Return needs it.
    void warmUp(Pid pid);

    const TargetMatcher& matcher() const { return matcher_; }
    // The group of the app `name` as the configuration and, failing that, its name give it.
    std::string applicationGroupOf(std::string_view name) const { return targets_.applicationGroupOf(name); }

    // Told once per app, by name, when the app in front turns out to expose no window to the
    // accessibility interface at all, so that none of its text can be read.
    void setUnreadableAppListener(std::function<void(const std::string&)> listener);

private:
    std::optional<std::string> reportTerminalCommand(TerminalCommand found, bool announce = true);
    bool exposesNoWindow(const AxElement& app);
    void noteUnreadable(const RunningApplication& app);

    // The active app's input targets, in list order.
    std::vector<UITarget> inputTargets() const;
    bool isSubmitCandidate(const AxElement& element, const std::vector<UITarget>& targets);

    Accessibility& ax_;
    Workspace& workspace_;
    TargetManager& targets_;
    ElectronAxBridge electronAxBridge_;
    Console& console_;
    BlockingSleep blockingSleep_;
    TargetMatcher matcher_;
    // Main thread: getFocusedElement is its only user.
    std::set<std::string> unreadableApps_;
    std::function<void(const std::string&)> onUnreadableApp_;
};

}  // namespace fl
