#pragma once

#include "ports/alerts.h"
#include "runtime/executor.h"

#include <QPointer>

#include <filesystem>
#include <map>
#include <optional>

class QMessageBox;

namespace fl::shell {

// Alerts as Qt message boxes, above other windows. In a build with test hooks (FL_TEST_HOOKS), a
// test can have them recorded (one JSON line per alert shown, in FERROWLINE_ALERT_LOG) and
// answered by title (FERROWLINE_ALERT_ANSWERS: "<title>=<button index>" lines), the way a user
// would, without driving the dialog. The shipped program has neither.
class QtAlerts : public Alerts {
public:
    explicit QtAlerts(Executor& main);
    ~QtAlerts() override;

    AlertId show(const AlertRequest& request, std::function<void(AlertAnswer)> onAnswer) override;
    void setAccessoryText(AlertId alert, const std::string& text) override;
    void close(AlertId alert, AlertAnswer answer) override;
    // The program is ending: every open alert goes without an answer, so nothing it asks for
    // (a sign-in, a restart, a relaunch) happens now; the question counts as declined.
    void dismissAll();

private:
    struct Open {
        QPointer<QMessageBox> box;
        std::function<void(AlertAnswer)> onAnswer;
        AlertRequest request;
    };
    void answer(AlertId id, AlertAnswer answer);
    static void removeBox(QMessageBox* box);
    void record(const AlertRequest& request);
    std::optional<int> scriptedAnswer(const std::string& title) const;

    Executor& main_;
    AlertId next_ = 1;
    std::map<AlertId, Open> open_;
    std::optional<std::filesystem::path> log_;
    std::map<std::string, int> answers_;
};

}  // namespace fl::shell
