#pragma once

#include "ports/subscription.h"
#include "ports/running_application.h"
#include "sim/sim_types.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fl {
class Executor;
}

namespace fl::sim {

class SimInputTap;
class SimPasteboard;

// The virtual desktop: running applications with windows and element trees, the frontmost
// application, the keyboard focus, and the way input reaches applications. The sim's input tap,
// injector, accessibility and workspace ports are views onto one SimDesktop.
//
// Rules (the ones tests rely on):
// - User input (pressKey, typeText, click) goes through the enabled input taps first, in the
//   order they were created; it reaches the application only if every tap passes it. Keyboard
//   input goes to the frontmost application, mouse input to the application whose window is
//   topmost under the point.
// - Injected input (the injector port) goes straight to the given process, never through a tap.
// - A mouse-down an application receives activates it (if it was not frontmost) and focuses the
//   focusable element under the point; a mouse-up on the element that got the mouse-down presses it.
// - Activation: the frontmost application changes at once (frontmostApplication() answers the
//   new app when the call returns, its windows move to the front); the did-activate notice is
//   then posted to the main executor, one per change, in the order of the changes. Activating
//   the frontmost application again posts nothing.
// - Every method is thread-safe. No callback of a test or of the core runs under the desktop's lock.
class SimDesktop {
public:
    explicit SimDesktop(Executor& mainExecutor, Pid selfPid = 4242, std::string selfName = "Ferrowline");
    ~SimDesktop();
    SimDesktop(const SimDesktop&) = delete;
    SimDesktop& operator=(const SimDesktop&) = delete;

    Executor& executor() { return executor_; }

    // ---- world building ------------------------------------------------------------------
    Pid addApp(const AppSpec& spec);
    // The app disappears: its elements become invalid, it is no longer running.
    void quitApp(Pid pid);
    bool isRunning(Pid pid) const;
    // Windows are stacked front to back in the order of creation within their app.
    SimNodeId addWindow(Pid pid, const std::string& title, Rect frame);
    SimNodeId addElement(SimNodeId parent, const ElementSpec& spec);
    // The element and its subtree disappear; handles to them answer invalidElement.
    void removeElement(SimNodeId node);
    void setAttribute(SimNodeId node, const std::string& name, SimValue value);
    void removeAttribute(SimNodeId node, const std::string& name);
    std::optional<SimValue> attribute(SimNodeId node, const std::string& name) const;
    void setSettable(SimNodeId node, const std::string& name, bool settable);
    // The field takes no typed or pasted text (an editor that refuses every way of writing).
    // Fields otherwise follow the keyboard: select-all (Command+A), then typing or a paste
    // (Command+V) replaces the whole value.
    void setIgnoresTyping(SimNodeId node, bool ignores);
    // The AXValue text ("" when none).
    std::string value(SimNodeId node) const;
    void setValue(SimNodeId node, const std::string& text);
    void setFrame(SimNodeId node, Rect frame);
    // A sendButton sends this field when pressed.
    void linkSendButton(SimNodeId button, SimNodeId field);
    // Runs (outside the lock) every time the element is pressed, after its own behaviour.
    void setPressHandler(SimNodeId node, std::function<void()> handler);
    // Terminal buffers: earlier output lines, the prompt and the command line.
    void setTerminalState(SimNodeId node, const std::vector<std::string>& history, const std::string& prompt,
                          const std::string& command);
    std::string terminalCommand(SimNodeId node) const;

    // Makes the element the keyboard focus of its app (and its window the app's focused window).
    void focus(SimNodeId node);
    // Clears the app's focused element (as when a web view has not built its tree yet).
    void clearFocus(Pid pid);
    std::optional<SimNodeId> focusedElement(Pid pid) const;
    SimNodeId applicationNode(Pid pid) const;

    // ---- activation ----------------------------------------------------------------------
    bool activate(Pid pid);
    std::optional<Pid> frontmostPid() const;
    // Makes no application frontmost (no notice).
    void clearFrontmost();
    Pid selfPid() const { return selfPid_; }

    // ---- what apps received --------------------------------------------------------------
    std::vector<ReceivedEvent> receivedEvents(Pid pid) const;
    // Key downs only, the common assertion ("exactly one Return with Shift").
    std::vector<ReceivedEvent> receivedKeyDowns(Pid pid) const;
    void clearReceivedEvents(Pid pid);
    std::vector<std::string> sentMessages(Pid pid) const;
    std::vector<std::string> commandsRun(Pid pid) const;
    int pressCount(SimNodeId node) const;

    // ---- the simulated user --------------------------------------------------------------
    // Each returns true when the key-down or mouse-down reached the application.
    bool pressKey(KeyCode keyCode, ModifierFlags flags = 0);
    // One key down/up pair per character, each through the taps.
    void typeText(const std::string& text);
    bool click(Point point, ModifierFlags flags = 0);
    // One raw event through the taps; true when it was delivered. Fills in the target process
    // (frontmost app for keys, the app under the point for mouse events) when it is 0.
    bool sendUserEvent(InputEvent event, const std::string& text = {});

    // ---- ports' side ---------------------------------------------------------------------
    void attachTap(SimInputTap* tap) { tap_ = tap; }
    void attachPasteboard(SimPasteboard* pasteboard) { pasteboard_ = pasteboard; }
    // Delivers an injected event to `pid`; false when no such process runs.
    bool deliverInjected(Pid pid, const InputEvent& event);
    std::optional<RunningApplication> runningApplication(Pid pid) const;
    std::vector<RunningApplication> runningApplications() const;
    [[nodiscard]] Subscription onDidActivate(std::function<void(const RunningApplication&)> handler);

    // Element queries for the accessibility port. Ids: the system-wide root, app nodes, nodes.
    static constexpr SimNodeId SYSTEM_WIDE = 1;
    bool nodeExists(SimNodeId node) const;
    std::optional<Pid> pidOfNode(SimNodeId node) const;
    bool isAppResponsive(Pid pid) const;
    void setAppResponsive(Pid pid, bool responsive);
    // An app that builds its accessibility tree only when asked (browsers, web-view apps): until
    // AXManualAccessibility or AXEnhancedUserInterface is set true on its application element,
    // it reports no focused element, no window content and hit tests end at its windows.
    void setLazyAccessibility(Pid pid, bool lazy);
    bool isAccessibilityAwake(Pid pid) const;
    // Derived and stored attributes: elements come back as node ids.
    struct AttributeRead {
        enum class Kind { missing, noValue, value, node, nodes } kind = Kind::missing;
        SimValue value;
        SimNodeId node = 0;
        std::vector<SimNodeId> nodes;
    };
    AttributeRead readAttribute(SimNodeId node, const std::string& name) const;
    // Nothing when the attribute does not exist; else whether it may be written.
    std::optional<bool> isSettable(SimNodeId node, const std::string& name) const;
    enum class WriteResult { ok, unsupported, notSettable, badValue };
    WriteResult writeAttribute(SimNodeId node, const std::string& name, const SimValue& value);
    // Presses through the accessibility action; false when the element cannot be pressed.
    bool pressElement(SimNodeId node);
    // The deepest node under the point: below `root` (an app node), or across all apps for the
    // system-wide root. Nothing when no window is there.
    std::optional<SimNodeId> hitTest(SimNodeId root, Point point) const;

private:
    struct Node;
    struct App;
    struct Hub;

    Node* nodeLocked(SimNodeId id);
    const Node* nodeLocked(SimNodeId id) const;
    App* appLocked(Pid pid);
    const App* appLocked(Pid pid) const;
    RunningApplication snapshotLocked(const App& app) const;
    SimNodeId windowOfLocked(SimNodeId id) const;
    void removeSubtreeLocked(SimNodeId id);
    bool activateLocked(Pid pid);
    // `accessibility`: as the accessibility interface sees it (lazy trees end at the window).
    std::optional<SimNodeId> hitTestWindowLocked(SimNodeId window, Point p, bool accessibility) const;
    std::optional<SimNodeId> hitTestLocked(SimNodeId root, Point p) const;
    std::optional<Pid> pidAtLocked(Point p) const;
    void refreshTerminalValueLocked(Node& n);
    void insertTextLocked(Node& n, const std::string& text);
    void sendFieldLocked(App& app, Node& field);
    void pressLocked(Node& n, std::vector<std::function<void()>>& after);
    void applyKeyLocked(App& app, const InputEvent& ev, const std::string& text, std::vector<std::function<void()>>& after);
    void applyMouseLocked(App& app, const InputEvent& ev, std::vector<std::function<void()>>& after);
    void deliverLocked(App& app, const InputEvent& ev, InputSource source, const std::string& text,
                       std::vector<std::function<void()>>& after);
    void deliver(Pid pid, const InputEvent& ev, InputSource source, const std::string& text);

    Executor& executor_;
    Pid selfPid_;
    mutable std::mutex mutex_;
    std::map<SimNodeId, std::unique_ptr<Node>> nodes_;
    std::map<Pid, std::unique_ptr<App>> apps_;
    std::vector<SimNodeId> windowOrder_;  // front to back, all apps
    std::optional<Pid> frontmost_;
    SimNodeId nextNode_ = 100;
    Pid nextPid_ = 501;
    std::shared_ptr<Hub> hub_;
    SimInputTap* tap_ = nullptr;
    SimPasteboard* pasteboard_ = nullptr;
};

}  // namespace fl::sim
