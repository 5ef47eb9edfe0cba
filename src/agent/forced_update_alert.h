#pragma once

#include "ports/alerts.h"
#include "ports/workspace.h"
#include "runtime/executor.h"

#include <functional>
#include <memory>
#include <string>

namespace fl {

// The alert that applies a pending model update: one "Apply Now" button and a countdown that
// answers it by itself after COUNTDOWN_SECONDS ticks of one second.
class ForcedUpdateAlert {
public:
    static constexpr int COUNTDOWN_SECONDS = 15;
    static constexpr Duration TICK = std::chrono::seconds(1);

    ForcedUpdateAlert(Alerts& alerts, Workspace& workspace, Executor& main);
    ~ForcedUpdateAlert();
    ForcedUpdateAlert(const ForcedUpdateAlert&) = delete;
    ForcedUpdateAlert& operator=(const ForcedUpdateAlert&) = delete;

    // Brings this application to the front and shows the alert; `onDone` runs once, after the
    // countdown timer has been stopped, whether the button or the countdown ended it.
    void show(const std::string& version, std::function<void()> onDone);
    bool isShowing() const;

    static std::string countdownText(int secondsLeft);

private:
    struct Session;
    void scheduleTick(const std::shared_ptr<Session>& session);

    Alerts& alerts_;
    Workspace& workspace_;
    Executor& main_;
    std::shared_ptr<Session> current_;
};

}  // namespace fl
