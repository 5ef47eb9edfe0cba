#include "interception/input_monitor.h"

#include "accessibility/unicode_text.h"
#include "interception/clipboard_helper.h"

#include <pthread.h>

#include <utility>

namespace fl {

namespace {

// The OS keeps at most 15 characters of a thread's name: keep the component, which is what
// tells the threads apart in a debugger.
void nameThisThread(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string shortName(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (shortName.size() > 15) shortName.resize(15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace

std::shared_ptr<InputMonitor> InputMonitor::create(Dependencies deps,
                                                   std::shared_ptr<AsyncChannel<AgentEvent>> continuation) {
    return std::shared_ptr<InputMonitor>(new InputMonitor(deps, std::move(continuation)));
}

InputMonitor::InputMonitor(Dependencies deps, std::shared_ptr<AsyncChannel<AgentEvent>> continuation)
    : deps_(deps), continuation_(std::move(continuation)) {}

InputMonitor::~InputMonitor() {
    // A monitor released while running must not leave its tap or thread behind.
    stop();
}

void InputMonitor::installInterestFilter(TapId tap) {
    std::weak_ptr<InputMonitor> weak = weak_from_this();
    deps_.inputTap.setInterestFilter(tap, [weak](Pid pid) {
        auto self = weak.lock();
        return self && self->isMonitoredProcess(pid);
    });
}

void InputMonitor::monitoredAppsChanged() {
    std::optional<TapId> tap;
    {
        std::lock_guard lock(mutex_);
        if (attachedToLoop_) tap = eventTap_;
    }
    // Setting the filter again makes the tap ask it again for every window now.
    if (tap) installInterestFilter(*tap);
}

bool InputMonitor::isRunning() const {
    std::lock_guard lock(mutex_);
    return monitorThread_.has_value();
}

bool InputMonitor::start() {
    std::lock_guard lock(mutex_);
    if (monitorThread_) return true;

    std::weak_ptr<InputMonitor> weak = weak_from_this();
    auto tap = deps_.inputTap.createTap(EVENT_MASK, [weak](const InputEvent& event) { return tapCallback(weak, event); });
    if (!tap) {
        deps_.console.print("❌ [FATAL] CGEvent.tapCreate returned nil.");
        deps_.console.print("   This usually means 'Input Monitoring' permission is missing or the binary signature changed.");
        return false;
    }
    // The body waits for this lock, so it always sees its own thread recorded here.
    monitorThread_.emplace(&InputMonitor::threadBody, weak, std::ref(deps_.inputTap), *tap);
    monitorThreadId_ = monitorThread_->get_id();
    return true;
}

void InputMonitor::threadBody(const std::weak_ptr<InputMonitor>& monitor, InputTap& inputTap, TapId tap) {
    nameThisThread(THREAD_NAME);
    {
        auto self = monitor.lock();
        if (!self) {
            inputTap.releaseTap(tap);
            return;
        }
        // Only a weak reference is kept while the loop runs, so that releasing the monitor ends it.
        self->runTap(tap);
    }
    inputTap.runCurrentThreadLoop(tap);
}

void InputMonitor::runTap(TapId tap) {
    {
        std::lock_guard lock(mutex_);
        if (!monitorThread_ || monitorThreadId_ != std::this_thread::get_id()) {
            deps_.console.print("[Monitor] Aborting setup: Service was stopped.");
            deps_.inputTap.releaseTap(tap);
            return;
        }
        deps_.console.print("[Monitor] Creating Input Tap...");
        if (eventTap_) {
            deps_.inputTap.releaseTap(tap);
            return;
        }
        eventTap_ = tap;
    }
    std::weak_ptr<InputMonitor> weak = weak_from_this();
    deps_.inputTap.attachToCurrentThread(tap, [weak](TapLoopActivity activity) {
        if (auto self = weak.lock()) self->observeLoop(activity);
    });
    installInterestFilter(tap);
    {
        std::lock_guard lock(mutex_);
        attachedToLoop_ = true;
    }
    deps_.inputTap.setTapEnabled(tap, true);
    deps_.console.print("✅ [Monitor] Input Tap Created & Listening!");
}

void InputMonitor::stop() {
    std::optional<std::thread> thread;
    std::optional<TapId> tap;
    {
        std::lock_guard lock(mutex_);
        thread = std::exchange(monitorThread_, std::nullopt);
        monitorThreadId_ = {};
        tap = std::exchange(eventTap_, std::nullopt);
        attachedToLoop_ = false;
    }
    // Detaching is allowed before the loop runs too, so a body that is still setting up ends at once.
    if (tap) deps_.inputTap.detachFromLoop(*tap);
    if (thread) {
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
    if (tap) {
        deps_.inputTap.setTapEnabled(*tap, false);
        deps_.inputTap.releaseTap(*tap);
    }
    continuation_->finish();
}

TapVerdict InputMonitor::tapCallback(const std::weak_ptr<InputMonitor>& monitor, const InputEvent& event) {
    auto self = monitor.lock();
    if (!self) return TapVerdict::pass;

    const bool trusted = self->deps_.accessibility.isProcessTrusted();
    const std::string isTimeout = event.type == InputEventType::tapDisabledByTimeout ? "true" : "false";
    if (!trusted) {
        self->deps_.console.print("⚠️ [Monitor] Input Tap disabled by turning accessibility off. false " + isTimeout);
        self->recover(StopKind::fatal, std::string(ACCESSIBILITY_REVOKED_REASON));
        return TapVerdict::pass;
    }
    if (event.isTapDisabledNotice()) {
        // Never simply re-enabled: a tap the system switched off gets a full restart.
        self->deps_.console.print("⚠️ [Monitor] Input Tap timed out. true " + isTimeout);
        self->recover(StopKind::interrupted, std::nullopt);
        return TapVerdict::pass;
    }
    return self->handleTapEvent(event);
}

TapVerdict InputMonitor::handleTapEvent(const InputEvent& event) {
    wakesSinceLastEvent_.store(0);

    if (event.userData == ClipboardHelper::MAGIC_NUMBER) return TapVerdict::pass;

    if (event.keyCode == key_code::G && (event.flags & MASK_MODIFIERS) == GLOBAL_SHORTCUT_MODIFIERS) {
        std::weak_ptr<InputMonitor> weak = weak_from_this();
        deps_.mainExecutor.post([weak] {
            if (auto self = weak.lock()) self->deps_.shortcuts.performShortcutAction();
        });
        return TapVerdict::swallow;
    }

    // Space is typed all the time: it is looked at only while a prompt holds this app's
    // submission, and then only a button's activation is held (typing in the field goes on).
    const bool heldActivation = event.type == InputEventType::keyDown && event.keyCode == key_code::SPACE &&
                                activatesButtonOfHeldApp(event);
    if (event.type == InputEventType::keyDown && event.keyCode == key_code::SPACE && !heldActivation) {
        return TapVerdict::pass;
    }

    const Pid pid = event.targetPid;
    std::string appName = applicationName(pid);
    const std::string appKey = unicodeLowercased(normalizeAppName(appName));
    if (!deps_.targetManager.isMonitored(appKey)) return TapVerdict::pass;

    AgentEvent agentEvent;
    agentEvent.cgEvent = event;
    agentEvent.pid = pid;
    agentEvent.appName = std::move(appName);
    agentEvent.retryCount = event.userData;

    switch (event.type) {
        case InputEventType::leftMouseDown: {
            // Our extension holds the page's Send itself.
            if (deps_.coveredBrowsers && deps_.coveredBrowsers->covers(pid)) return TapVerdict::pass;
            const Point location = event.location;
            // While a prompt holds this app's submission, a click the app is too slow to place,
            // or one on anything but its field, waits for the prompt too: it may be on Send.
            const bool held = hold_ && hold_->heldPid() == pid;
            auto hit = deps_.axManager.elementAtPosition(location);
            if (held && !(hit && deps_.axManager.isInputTarget(*hit))) {
                agentEvent.type = AgentEventType::click;
                agentEvent.location = location;
                if (hit) agentEvent.element = deps_.axManager.findSubmitElement(*hit, location, appKey);
                break;
            }
            if (!hit) return TapVerdict::pass;
            auto role = deps_.axManager.stringAttribute(*hit, "AXRole");
            if (!role) return TapVerdict::pass;
            // The clicked app's own controls: the click itself is what activates it.
            auto submit = deps_.axManager.findSubmitElement(*hit, location, appKey);
            if (!submit) return TapVerdict::pass;
            agentEvent.type = AgentEventType::click;
            agentEvent.location = location;
            agentEvent.element = std::move(submit);
            agentEvent.elementRole = std::move(role);
            break;
        }
        case InputEventType::keyDown:
            // Only the main keyboard's Return (and, held above, Space on a button); modifiers are
            // not examined and travel with the event.
            if (event.keyCode != key_code::RETURN && !heldActivation) return TapVerdict::pass;
            // The shell's own hook decides this line: holding the key too would check it twice.
            if (event.keyCode == key_code::RETURN && deps_.hookedShells && deps_.hookedShells->ownsReturnIn(pid))
                return TapVerdict::pass;
            if (event.keyCode == key_code::RETURN && deps_.coveredBrowsers && deps_.coveredBrowsers->covers(pid))
                return TapVerdict::pass;
            agentEvent.type = AgentEventType::enterKey;
            agentEvent.location = Point{0, 0};
            agentEvent.flags = event.flags;
            break;
        default:
            return TapVerdict::pass;
    }

    continuation_->yield(std::move(agentEvent));
    return TapVerdict::swallow;
}

bool InputMonitor::activatesButtonOfHeldApp(const InputEvent& event) {
    const auto held = hold_ ? hold_->heldPid() : std::nullopt;
    if (!held || *held != event.targetPid) return false;
    // An app too slow to say where its focus is may have it on Send: the Space is held, and the
    // pipeline, which can wait for an answer, types it after all when it was meant for the field.
    const auto focused = deps_.axManager.focusedElementNow();
    if (!focused) return true;
    const auto owner = deps_.axManager.pidOfElement(*focused);
    if (!owner) return true;
    if (*owner != event.targetPid) return false;
    if (deps_.axManager.isInputTarget(*focused)) return false;
    const auto role = deps_.axManager.stringAttribute(*focused, "AXRole");
    if (!role) return true;
    return *role == "AXButton" ||
           deps_.axManager.isSubmitControl(*focused, unicodeLowercased(normalizeAppName(applicationName(event.targetPid))));
}

std::string InputMonitor::applicationName(Pid pid) {
    auto app = deps_.workspace.runningApplication(pid);
    if (!app || !app->localizedName) return "";
    return unicodeLowercased(*app->localizedName);
}

bool InputMonitor::isMonitoredProcess(Pid pid) {
    return deps_.targetManager.isMonitored(unicodeLowercased(normalizeAppName(applicationName(pid))));
}

void InputMonitor::observeLoop(TapLoopActivity activity) {
    switch (activity) {
        case TapLoopActivity::entry:
            deps_.console.print("🎬 Input Loop Started");
            return;
        case TapLoopActivity::afterWaiting: {
            const int wakes = ++wakesSinceLastEvent_;
            if (wakes <= zombieThreshold) return;
            std::string text = "Zombie Detected: " + std::to_string(wakes) + " wakes without a valid event.";
            deps_.console.print("\U0001F9DF\u200D\u2642\uFE0F " + text);
            std::weak_ptr<InputMonitor> weak = weak_from_this();
            deps_.mainExecutor.post([weak, text] {
                if (auto self = weak.lock()) self->deps_.telemetry.report(text, std::string(ZOMBIE_PHASE));
            });
            requestAgentStop(StopKind::fatal, std::nullopt);
            return;
        }
        default:
            return;
    }
}

void InputMonitor::recover(StopKind kind, std::optional<std::string> reason) {
    std::weak_ptr<InputMonitor> weak = weak_from_this();
    deps_.recoveryExecutor.post([weak, kind, reason] {
        auto self = weak.lock();
        if (!self) return;
        self->stop();
        self->requestAgentStop(kind, reason);
    });
}

void InputMonitor::requestAgentStop(StopKind kind, std::optional<std::string> reason) {
    std::weak_ptr<InputMonitor> weak = weak_from_this();
    deps_.mainExecutor.post([weak, kind, reason] {
        if (auto self = weak.lock()) self->deps_.agent.requestStop(kind, reason);
    });
}

}  // namespace fl
