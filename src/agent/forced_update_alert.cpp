/*
 * Shows the modal apply-update alert and runs its one-second countdown on the main executor. Each
 * show builds a shared Session that the alert callback and the tick timer hold only weakly, so
 * whichever ends first marks it finished and the other then does nothing. current_ keeps the
 * latest session alive and answers isShowing; the destructor stops its timer so no tick outlives
 * this object.
 */
#include "agent/forced_update_alert.h"

namespace fl {

// finished makes onDone run at most once; the destructor also sets it, without calling onDone.
struct ForcedUpdateAlert::Session {
    AlertId id = 0;
    int secondsLeft = COUNTDOWN_SECONDS;
    Cancelable timer;
    bool finished = false;
    std::function<void()> onDone;
};

ForcedUpdateAlert::ForcedUpdateAlert(Alerts& alerts, Workspace& workspace, Executor& main)
    : alerts_(alerts), workspace_(workspace), main_(main) {}

ForcedUpdateAlert::~ForcedUpdateAlert() {
    if (current_) {
        current_->timer.cancel();
        current_->finished = true;
    }
}

std::string ForcedUpdateAlert::countdownText(int secondsLeft) {
    return "Applying automatically in " + std::to_string(secondsLeft) + "s\u2026";
}

bool ForcedUpdateAlert::isShowing() const { return current_ && !current_->finished; }

void ForcedUpdateAlert::show(const std::string& version, std::function<void()> onDone) {
    auto session = std::make_shared<Session>();
    session->onDone = std::move(onDone);
    current_ = session;

    AlertRequest request;
    request.style = AlertStyle::informational;
    request.title = "Security Update Ready";
    request.message = "A new security model (" + version + ") needs to be applied. This briefly restarts protection.";
    request.buttons = {"Apply Now"};
    request.presentation = AlertPresentation::modal;
    request.accessoryText = countdownText(session->secondsLeft);

    workspace_.activateSelf(true);
    std::weak_ptr<Session> weak = session;
    session->id = alerts_.show(request, [weak](AlertAnswer) {
        auto s = weak.lock();
        if (!s || s->finished) return;
        s->finished = true;
        s->timer.cancel();
        if (auto done = std::exchange(s->onDone, {})) done();
    });
    // The alert may answer synchronously inside show; then no countdown is started.
    if (!session->finished) scheduleTick(session);
}

void ForcedUpdateAlert::scheduleTick(const std::shared_ptr<Session>& session) {
    std::weak_ptr<Session> weak = session;
    session->timer = main_.postAfter(TICK, [this, weak] {
        auto s = weak.lock();
        if (!s || s->finished) return;
        // With COUNTDOWN_SECONDS of 15, ticks show 14 down to 1, and the fifteenth tick, about 15
        // s in, closes the alert.
        s->secondsLeft -= 1;
        if (s->secondsLeft > 0) {
            alerts_.setAccessoryText(s->id, countdownText(s->secondsLeft));
            scheduleTick(s);
        } else {
            // The countdown answers as the "Apply Now" button would.
            alerts_.close(s->id, AlertAnswer{0});
        }
    });
}

}  // namespace fl
