#pragma once

#include "agent/agent_types.h"
#include "ports/settings.h"
#include "runtime/executor.h"
#include "runtime/observable.h"
#include "ui/agent_presentation.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl::ui {

// The state every window of the shell reads, and the rules that move with time: the tray icon's
// animations (a tick every 1.2 s) and the main window closing itself 3.0 s after protection came
// up. Main executor only; `onChange` runs after every change.
class ShellModel {
public:
    static constexpr Duration ANIMATION_TICK = std::chrono::milliseconds(1200);
    static constexpr Duration CLOSE_AFTER_RUNNING = std::chrono::seconds(3);

    struct Sources {
        Executor& main;
        Observable<AgentState>& state;
        Observable<bool>& authenticated;
        Observable<bool>& accessibilityTrusted;
        Settings& settings;
        // Protection runs without its detection engine for a while (the engine is being restarted).
        Observable<bool>* degraded = nullptr;
    };

    explicit ShellModel(Sources sources);
    ~ShellModel();
    ShellModel(const ShellModel&) = delete;
    ShellModel& operator=(const ShellModel&) = delete;

    void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }
    // Asked to close the main window (protection is up and stayed up).
    void setOnCloseMainWindow(std::function<void()> fn) { onCloseMainWindow_ = std::move(fn); }

    const AgentView& view() const { return view_; }
    int animationIndex() const { return animationIndex_; }
    int accessibilityAnimationIndex() const { return accessibilityAnimationIndex_; }
    std::string trayIcon() const;

    // The main window tells when it is shown, so that reaching `running` closes it only then.
    void setMainWindowShown(bool shown);
    bool mainWindowShown() const { return mainWindowShown_; }

    // Problems found in the configuration files, shown on the main window.
    void setConfigurationProblems(std::vector<std::string> problems);
    const std::vector<std::string>& configurationProblems() const { return problems_; }

private:
    void changed();
    void tick();
    void stateChanged(AgentState previous);

    Sources s_;
    AgentView view_;
    int animationIndex_ = 0;
    int accessibilityAnimationIndex_ = 0;
    bool mainWindowShown_ = false;
    std::vector<std::string> problems_;
    std::optional<Cancelable> closeTimer_;
    Cancelable tickTimer_;
    std::function<void()> onChange_;
    std::function<void()> onCloseMainWindow_;
    std::vector<Subscription> subscriptions_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl::ui
