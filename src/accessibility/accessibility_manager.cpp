#include "accessibility/accessibility_manager.h"

#include "accessibility/application_group.h"
#include "accessibility/terminal_text.h"
#include "accessibility/unicode_text.h"
#include "ports/ax_names.h"
#include "runtime/async.h"

#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace fl {

void AccessibilityManager::sleepThisThread(Duration d) { std::this_thread::sleep_for(d); }

AccessibilityManager::AccessibilityManager(Accessibility& ax, Workspace& workspace, TargetManager& targets,
                                           ElectronAxBridge electronAxBridge, Console& console,
                                           BlockingSleep blockingSleep)
    : ax_(ax),
      workspace_(workspace),
      targets_(targets),
      electronAxBridge_(std::move(electronAxBridge)),
      console_(console),
      blockingSleep_(std::move(blockingSleep)),
      matcher_(ax, console) {}

AccessibilityManager::~AccessibilityManager() = default;

Task<std::optional<AxElement>> AccessibilityManager::getFocusedElement() {
    if (!ax_.isProcessTrusted()) co_return std::nullopt;
    const AxElement systemWide = ax_.createSystemWide();
    if (auto focused = ax_.elementAttribute(systemWide, ax::FOCUSED_UI_ELEMENT)) co_return focused;

    const auto frontmost = workspace_.frontmostApplication();
    if (!frontmost) co_return std::nullopt;
    const AxElement app = ax_.createApplication(frontmost->pid);
    // An app with no accessibility at all (xterm, a toolkit without its bridge) will not grow
    // a focused element however long we wait: decide now rather than hold the user's key.
    if (exposesNoWindow(app)) {
        noteUnreadable(*frontmost);
        co_return std::nullopt;
    }
    // Browsers and Electron apps build their tree only once an assistive client asks for it.
    (void)ax_.setAttributeValue(app, ax::MANUAL_ACCESSIBILITY, AxValue(true));
    (void)ax_.setAttributeValue(app, ax::ENHANCED_USER_INTERFACE, AxValue(true));

    for (int attempt = 1; attempt <= FOCUS_RECOVERY_ATTEMPTS; ++attempt) {
        // A cancelled wait still counts as a wait: the attempts go on.
        (void)co_await sleep(FOCUS_RECOVERY_INTERVAL);
        if (auto focused = ax_.elementAttribute(systemWide, ax::FOCUSED_UI_ELEMENT)) {
            console_.print("✅ [AX] Focus recovered on retry #" + std::to_string(attempt));
            co_return focused;
        }
    }
    co_return std::nullopt;
}

bool AccessibilityManager::exposesNoWindow(const AxElement& app) {
    const auto windows = ax_.copyAttributeValue(app, ax::WINDOWS);
    if (windows.error == AxError::notImplemented) return true;
    if (!windows.ok()) return false;  // slow or failing: the usual recovery decides
    const auto* list = std::get_if<std::vector<AxElement>>(&*windows.value);
    return list && list->empty();
}

void AccessibilityManager::noteUnreadable(const RunningApplication& app) {
    const std::string name = app.localizedName.value_or("pid " + std::to_string(app.pid));
    if (!unreadableApps_.insert(name).second) return;
    console_.print("⚠️ [AX] " + name + " exposes no text: its submissions pass unscanned.");
    if (onUnreadableApp_) onUnreadableApp_(name);
}

void AccessibilityManager::setUnreadableAppListener(std::function<void(const std::string&)> listener) {
    onUnreadableApp_ = std::move(listener);
}

std::optional<AxElement> AccessibilityManager::elementAtPosition(Point point) {
    // The platform hit test takes single-precision coordinates.
    const Point rounded{static_cast<float>(point.x), static_cast<float>(point.y)};
    auto hit = ax_.copyElementAtPosition(ax_.createSystemWide(), rounded);
    if (!hit.ok() || !*hit.value) {
        console_.print("[AX] No element at pos");
        return std::nullopt;
    }
    return std::move(hit.value);
}

std::optional<Pid> AccessibilityManager::pidOfElement(const AxElement& element) {
    auto pid = ax_.getPid(element);
    if (!pid.ok()) {
        console_.print("⚠️ [AX] Could not retrieve PID for element: " + std::to_string(axErrorCode(pid.error)));
        return std::nullopt;
    }
    return pid.value;
}

std::optional<std::string> AccessibilityManager::stringAttribute(const AxElement& element,
                                                                 std::string_view attribute) {
    return ax_.stringAttribute(element, attribute);
}

std::optional<std::string> AccessibilityManager::getText(const AxElement& element, bool announce) {
    auto value = ax_.stringAttribute(element, ax::VALUE);
    if (!value) return std::nullopt;
    if (announce) console_.print("Using regular extraction");
    const auto active = targets_.currentActiveApp();
    if (active && applicationGroup(*active) == "terminal") {
        // The line at the insertion point is the one being typed; output printed below it (a
        // background job, a full screen of old lines) is not.
        auto before = ax_.stringAttribute(element, ax::VALUE_BEFORE_INSERTION_POINT);
        auto after = before ? ax_.stringAttribute(element, ax::VALUE_AFTER_INSERTION_POINT) : std::nullopt;
        if (before && after) {
            TerminalCommand atCaret = commandAtInsertionPoint(*before, *after);
            // Some terminals misplace their insertion point once a long line has wrapped (it lands on
            // the blank screen below). A blank line at the caret is then checked against the last
            // line that holds a prompt: a command there is what Return runs.
            if (atCaret.command.empty() && !atCaret.afterPrompt) {
                TerminalCommand onLastLine = commandOnLastLine(*value);
                if (onLastLine.afterPrompt && !onLastLine.command.empty()) atCaret = std::move(onLastLine);
            }
            return reportTerminalCommand(std::move(atCaret), announce);
        }
        return extractTerminalCommand(*value, announce);
    }
    if (value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> AccessibilityManager::extractTerminalCommand(std::string_view rawText, bool announce) {
    return reportTerminalCommand(commandOnLastLine(rawText), announce);
}

std::optional<std::string> AccessibilityManager::reportTerminalCommand(TerminalCommand found, bool announce) {
    // What the user typed may be a secret: the console gets its length only.
    const icu::UnicodeString command = icu::UnicodeString::fromUTF8(found.command);
    const std::string length = std::to_string(command.countChar32());
    if (!announce) {
    } else if (found.afterPrompt) {
        console_.print("[AX] Extracted terminal command: " + length + " characters");
    } else {
        console_.print("[AX] Final terminal text: " + length + " characters");
    }
    if (found.command.empty()) return std::nullopt;
    return std::move(found.command);
}

bool AccessibilityManager::replaceText(const AxElement& element, const std::string& newText) {
    const auto settable = ax_.isAttributeSettable(element, ax::VALUE);
    // When the app cannot say, trying the write is the only way to find out.
    if (!settable.ok() || *settable.value) {
        return ax_.setAttributeValue(element, ax::VALUE, AxValue(newText)) == AxError::success;
    }
    console_.print("[AX] Element is Read-Only. Cannot redact.");
    return false;
}

bool AccessibilityManager::isSubmitCandidate(const AxElement& element, const std::vector<UITarget>& targets) {
    return matcher_.matchesAnyTarget(element, targets) && !isWindowSizedOverlay(element);
}

std::optional<AxElement> AccessibilityManager::findSubmitElement(const AxElement& hit, Point point,
                                                                 std::optional<std::string_view> appName) {
    const auto targets = appName ? targets_.getTargets(*appName, TargetType::submit) : targets_.getTargets(TargetType::submit);
    if (hit && isSubmitCandidate(hit, targets)) {
        console_.print("🎯 [AX] Found submit element early");
        return hit;
    }
    const AxElement systemWide = ax_.createSystemWide();
    const Point rounded{static_cast<float>(point.x), static_cast<float>(point.y)};
    for (const Duration delay : SUBMIT_BACKOFF_DELAYS) {
        // Web views often answer the first hit test before their tree is up to date.
        blockingSleep_(delay);
        auto again = ax_.copyElementAtPosition(systemWide, rounded);
        if (again.ok() && *again.value && isSubmitCandidate(*again.value, targets)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
            console_.print("🎯 [AX] Found submit element after " + std::to_string(ms) + "ms backoff!");
            return std::move(again.value);
        }
    }
    console_.print("❌ [AX] Failed to find submit button after backoff retries");
    return std::nullopt;
}

bool AccessibilityManager::isSubmitControl(const AxElement& element, std::optional<std::string_view> appName) {
    if (!element) return false;
    return isSubmitCandidate(element, appName ? targets_.getTargets(*appName, TargetType::submit)
                                              : targets_.getTargets(TargetType::submit));
}

std::optional<AxElement> AccessibilityManager::focusedElementNow() {
    if (!ax_.isProcessTrusted()) return std::nullopt;
    return ax_.elementAttribute(ax_.createSystemWide(), ax::FOCUSED_UI_ELEMENT);
}

bool AccessibilityManager::isWindowSizedOverlay(const AxElement& element) {
    const auto frame = ax_.frame(element);
    if (!frame) return false;
    const auto window = ax_.elementAttribute(element, ax::WINDOW);
    if (!window) return false;
    const auto windowFrame = ax_.frame(*window);
    if (!windowFrame) return false;
    const double windowArea = windowFrame->area();
    if (!(windowArea > 0)) return false;
    const double ratio = frame->area() / windowArea;
    if (ratio >= OVERLAY_AREA_RATIO) {
        console_.print("⚠️ [AX] Detected window-sized overlay (covers " +
                       std::to_string(static_cast<long long>(ratio * 100)) + "% of window)");
        return true;
    }
    return false;
}

std::vector<UITarget> AccessibilityManager::inputTargets() const {
    const auto active = targets_.currentActiveApp();
    std::vector<UITarget> inputs;
    if (!active) return inputs;
    for (const auto& target : active->targets) {
        if (target.targetType == TargetType::input) inputs.push_back(target);
    }
    return inputs;
}

bool AccessibilityManager::isInputTarget(const AxElement& element) {
    // Each input target in list order; the first that matches decides.
    return matcher_.matchesAnyTarget(element, inputTargets());
}

std::optional<AxElement> AccessibilityManager::findInputNear(Point point) {
    const auto frontmost = workspace_.frontmostApplication();
    if (!frontmost) return std::nullopt;
    const auto window = ax_.elementAttribute(ax_.createApplication(frontmost->pid), ax::FOCUSED_WINDOW);
    if (!window) {
        console_.print("❌ [AX] Could not get focused window");
        return std::nullopt;
    }
    const auto inputs = inputTargets();
    if (inputs.empty()) return std::nullopt;

    std::vector<AxElement> candidates;
    // Depth-first, in child order, so ties below go to the element met first.
    std::function<void(const AxElement&, int)> collect = [&](const AxElement& element, int depth) {
        if (depth >= INPUT_SEARCH_MAX_DEPTH) return;
        const auto role = ax_.stringAttribute(element, ax::ROLE);
        // Controls and labels never contain a text field; their subtrees are skipped whole.
        if (!role || *role == ax::ROLE_BUTTON || *role == ax::ROLE_CHECK_BOX || *role == ax::ROLE_IMAGE ||
            *role == ax::ROLE_STATIC_TEXT) {
            return;
        }
        // A field any of the input targets takes is a candidate; which one took it does not
        // matter, the click's position picks among them below.
        if (matcher_.matchesAnyTarget(element, inputs)) candidates.push_back(element);
        if (auto children = ax_.elementsAttribute(element, ax::CHILDREN)) {
            for (const auto& child : *children) collect(child, depth + 1);
        }
    };
    collect(*window, 0);

    struct Candidate {
        AxElement element;
        std::optional<Rect> frame;
    };
    std::vector<Candidate> all;
    std::vector<Candidate> band;
    for (auto& element : candidates) {
        Candidate c{element, ax_.frame(element)};
        if (c.frame && point.x >= c.frame->minX() - INPUT_SEARCH_HORIZONTAL_TOLERANCE &&
            point.x <= c.frame->maxX() + INPUT_SEARCH_HORIZONTAL_TOLERANCE) {
            band.push_back(c);
        }
        all.push_back(std::move(c));
    }
    if (band.size() == 1) return band.front().element;
    const std::vector<Candidate>& pool = band.empty() ? all : band;
    if (pool.empty()) return std::nullopt;

    const Candidate* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& c : pool) {
        const double distance =
            c.frame ? std::abs(point.y - c.frame->midY()) : std::numeric_limits<double>::infinity();
        if (!nearest || distance < best) {
            nearest = &c;
            best = distance;
        }
    }
    return nearest->element;
}

bool AccessibilityManager::wakeUp(Pid pid) {
    const AxElement app = ax_.createApplication(pid);
    const bool reachable = ax_.setAttributeValue(app, ax::MANUAL_ACCESSIBILITY, AxValue(true)) != AxError::notImplemented;
    (void)ax_.setAttributeValue(app, ax::ENHANCED_USER_INTERFACE, AxValue(true));
    if (auto running = workspace_.runningApplication(pid); running && running->localizedName) {
        (void)electronAxBridge_.enableAccessibility(unicodeLowercased(*running->localizedName));
    }
    console_.print("⚡️ [AX] Sent Wake-Up signal to PID " + std::to_string(pid));
    return reachable;
}

void AccessibilityManager::warmUp(Pid pid) {
    if (!ax_.isProcessTrusted()) return;
    (void)ax_.elementAttribute(ax_.createApplication(pid), ax::FOCUSED_UI_ELEMENT);
}

}  // namespace fl
