/*
 * Shows each alert request as a Qt message box and sends the chosen button index back to the
 * caller's callback through the main executor. `show` gives each alert a rising id and keeps its
 * box, callback and request in `open_`. `answer` removes that entry, then posts the callback, so a
 * click, a frame close, `close` or a scripted answer each lead to at most one call. `dismissAll`
 * empties `open_` without posting any callback. In test-hook builds, `record` appends each request
 * to a log and `scriptedAnswer` answers by title without showing a box.
 */
#include "qt_alerts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fl::shell {

QtAlerts::QtAlerts(Executor& main) : main_(main) {
#ifdef FL_TEST_HOOKS
    if (const char* log = std::getenv("FERROWLINE_ALERT_LOG"); log && *log) log_ = log;
    if (const char* answers = std::getenv("FERROWLINE_ALERT_ANSWERS"); answers && *answers) {
        std::stringstream in(answers);
        for (std::string line; std::getline(in, line);) {
            // The last '=' splits the line, so a title may contain '='. For example, "A=B=2" maps
            // title "A=B" to button 2; a non-numeric index reads as 0 through atoi.
            const auto eq = line.rfind('=');
            if (eq == std::string::npos) continue;
            answers_[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
    }
#endif
}

QtAlerts::~QtAlerts() {
    // QPointer reads null once Qt has deleted a box, so only boxes still alive are deleted here,
    // and their callbacks never run.
    for (auto& [id, open] : open_)
        if (open.box) delete open.box.data();
}

AlertId QtAlerts::show(const AlertRequest& request, std::function<void(AlertAnswer)> onAnswer) {
    const AlertId id = next_++;
    record(request);
    // A scripted answer still passes through `open_` and a posted `answer`, so the callback runs
    // later, never inside `show`.
    if (const auto scripted = scriptedAnswer(request.title)) {
        open_[id] = Open{nullptr, std::move(onAnswer), request};
        main_.post([this, id, button = *scripted] { answer(id, AlertAnswer{button}); });
        return id;
    }
    auto* box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Ferrowline"));
    // Alert texts are plain text, whoever wrote them (an update feed's notes, a server's error):
    // never rich text with links or images that could point anywhere.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(request.title));
    box->setInformativeText(QString::fromStdString(request.message));
    // Every label the box has made, including the one for the informative text, gets plain text
    // and no link handling.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        Qt::TextInteractionFlags flags = label->textInteractionFlags();
        flags.setFlag(Qt::LinksAccessibleByMouse, false);
        flags.setFlag(Qt::LinksAccessibleByKeyboard, false);
        label->setTextInteractionFlags(flags);
    }
    if (request.accessoryText) box->setDetailedText(QString::fromStdString(*request.accessoryText));
    box->setIcon(request.style == AlertStyle::critical  ? QMessageBox::Critical
                 : request.style == AlertStyle::warning ? QMessageBox::Warning
                                                        : QMessageBox::Information);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setWindowModality(request.presentation == AlertPresentation::modal ? Qt::ApplicationModal : Qt::NonModal);
    // With no buttons given there is a single "OK", and both a click and a frame close answer 0.
    const std::vector<std::string> labels = request.buttons.empty() ? std::vector<std::string>{"OK"} : request.buttons;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        QPushButton* button = box->addButton(QString::fromStdString(labels[i]), QMessageBox::AcceptRole);
        // The first button is the default, so Enter answers index 0.
        if (i == 0) box->setDefaultButton(button);
        QObject::connect(button, &QAbstractButton::clicked, box,
                         [this, id, index = static_cast<int>(i)] { answer(id, AlertAnswer{index}); });
    }
    // Closing the window by its frame answers with the last button (the cancel of most alerts).
    QObject::connect(box, &QMessageBox::rejected, box,
                     [this, id, last = static_cast<int>(labels.size()) - 1] { answer(id, AlertAnswer{last}); });
    // Stored only after the connections exist and before the box appears; `answer` finds it by id.
    open_[id] = Open{box, std::move(onAnswer), request};
    box->show();
    box->raise();
    return id;
}

void QtAlerts::setAccessoryText(AlertId alert, const std::string& text) {
    auto it = open_.find(alert);
    if (it == open_.end()) return;
    it->second.request.accessoryText = text;
    if (it->second.box) it->second.box->setDetailedText(QString::fromStdString(text));
}

void QtAlerts::close(AlertId alert, AlertAnswer answer) { this->answer(alert, answer); }

void QtAlerts::answer(AlertId id, AlertAnswer value) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    // Taken out before anything else, so a second click, rejected signal or `close` for this id
    // finds nothing and is ignored.
    Open open = std::move(it->second);
    open_.erase(it);
    if (open.box) removeBox(open.box.data());
    // The answer runs as its own item: the dialog is gone by then, whatever the handler does.
    main_.post([fn = std::move(open.onAnswer), value] {
        if (fn) fn(value);
    });
}

void QtAlerts::dismissAll() {
    // Moved out first, so no `answer` call for these ids can reach a callback.
    auto open = std::move(open_);
    open_.clear();
    for (auto& [id, o] : open)
        if (o.box) removeBox(o.box.data());
}

void QtAlerts::removeBox(QMessageBox* box) {
    // Drops every connection from the box, including the button and rejected handlers that capture
    // `this`, so a box being torn down cannot answer.
    box->disconnect();
    // Not close(): a message box without an escape button refuses its close event and would stay
    // on screen.
    box->hide();
    // Deleted later rather than now, because this can run inside the box's own clicked handler.
    box->deleteLater();
}

void QtAlerts::record(const AlertRequest& request) {
    if (!log_) return;
    nlohmann::json line = {{"title", request.title}, {"message", request.message}, {"buttons", request.buttons}};
    // Opens, appends and closes per alert, so each JSON line is on disk before the next alert.
    std::ofstream(*log_, std::ios::app) << line.dump() << "\n";
}

std::optional<int> QtAlerts::scriptedAnswer(const std::string& title) const {
    if (auto it = answers_.find(title); it != answers_.end()) return it->second;
    return std::nullopt;
}

}  // namespace fl::shell
