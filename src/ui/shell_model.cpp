/*
 * Keeps a shell-wide AgentView in step with the agent's observable sources and runs two timers on
 * the main executor. One is a self-rescheduling animation tick that advances the tray icon's frame
 * counters; the other is a one-shot timer that asks to close the main window once the state has
 * become running. Every timer callback holds a weak_ptr to alive_, so a callback that fires after
 * destruction does nothing, and the destructor also cancels both timers. Each change to the view,
 * the window flag or the problem list ends in changed(), which calls onChange_ only if it is set.
 */
#include "ui/shell_model.h"

#include "agent/agent_service.h"
#include "ui/menu_presentation.h"

namespace fl::ui {

ShellModel::ShellModel(Sources sources) : s_(sources) {
    // Current values are read before subscribing, so view() is complete even before the first
    // notification arrives.
    view_.state = s_.state.value();
    view_.authenticated = s_.authenticated.value();
    view_.accessibilityTrusted = s_.accessibilityTrusted.value();
    subscriptions_.push_back(s_.state.subscribe([this](const AgentState& state) {
        // The old state is kept before it is overwritten, so stateChanged can tell a real
        // transition from a repeated value.
        const AgentState previous = view_.state;
        view_.state = state;
        stateChanged(previous);
        changed();
    }));
    subscriptions_.push_back(s_.authenticated.subscribe([this](const bool& value) {
        view_.authenticated = value;
        changed();
    }));
    subscriptions_.push_back(s_.accessibilityTrusted.subscribe([this](const bool& value) {
        view_.accessibilityTrusted = value;
        changed();
    }));
    // degraded is optional: when it is null, view_.degraded keeps its default and no subscription
    // is made.
    if (s_.degraded) {
        view_.degraded = s_.degraded->value();
        subscriptions_.push_back(s_.degraded->subscribe([this](const bool& value) {
            view_.degraded = value;
            changed();
        }));
    }
    // The tick reschedules itself each time it runs, so this first post starts a loop that runs
    // for the model's whole life.
    tickTimer_ = s_.main.postAfter(ANIMATION_TICK, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) tick();
    });
}

ShellModel::~ShellModel() {
    tickTimer_.cancel();
    if (closeTimer_) closeTimer_->cancel();
}

std::string ShellModel::trayIcon() const {
    return trayIconName(view_, animationIndex_, accessibilityAnimationIndex_);
}

void ShellModel::tick() {
    const int oldSpinner = animationIndex_;
    const int oldAccessibility = accessibilityAnimationIndex_;
    switch (view_.state) {
        case AgentState::stopped:
        case AgentState::accessibilityOff: {
            const bool launchedBefore =
                s_.settings.boolValue(std::string(AgentService::HAS_LAUNCHED_BEFORE_KEY)).value_or(false);
            // Example: launched before and not trusted gives 0, 1, 0, 1 on successive ticks; any
            // other case holds the index at 0.
            accessibilityAnimationIndex_ =
                (launchedBefore && !view_.accessibilityTrusted) ? (accessibilityAnimationIndex_ + 1) % 2 : 0;
            break;
        }
        // The spinner cycles 0, 1, 2, 0 while starting; every state not listed resets it to 0.
        case AgentState::starting: animationIndex_ = (animationIndex_ + 1) % 3; break;
        default: animationIndex_ = 0; break;
    }
    tickTimer_ = s_.main.postAfter(ANIMATION_TICK, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) tick();
    });
    // Notifies only when an index moved, so a steady state does not trigger a redraw every 1.2 s.
    if (oldSpinner != animationIndex_ || oldAccessibility != accessibilityAnimationIndex_) changed();
}

void ShellModel::stateChanged(AgentState previous) {
    // A repeated value of the same state leaves a pending close timer running.
    if (view_.state == previous) return;
    if (closeTimer_) {
        closeTimer_->cancel();
        closeTimer_.reset();
    }
    // Any other transition drops the pending timer, so running, then starting, then running again
    // within 3 s restarts the full 3 s count.
    if (view_.state != AgentState::running) return;
    closeTimer_ = s_.main.postAfter(CLOSE_AFTER_RUNNING, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.lock()) return;
        closeTimer_.reset();
        // The window flag is read when the timer fires, so a window shown or hidden during the
        // wait is taken into account.
        if (view_.state == AgentState::running && mainWindowShown_ && onCloseMainWindow_) onCloseMainWindow_();
    });
}

void ShellModel::setMainWindowShown(bool shown) {
    // Setting the same value again does not notify.
    if (mainWindowShown_ == shown) return;
    mainWindowShown_ = shown;
    changed();
}

void ShellModel::setConfigurationProblems(std::vector<std::string> problems) {
    problems_ = std::move(problems);
    changed();
}

void ShellModel::changed() {
    if (onChange_) onChange_();
}

}  // namespace fl::ui
