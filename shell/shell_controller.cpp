/*
 * Bridges the app's state and services to QML as a singleton, converting plain C++ values into the
 * strings, flags and variant lists the windows bind to. Most getters recompute their answer from
 * the shell model's current view on every read, through the view-model helpers, and announce
 * changes through `changed`. Incidents, allowed values and issues are pushed in through the
 * setters, converted once into QVariantLists and announced with their own signals. Invokable
 * methods route button presses to the agent service, permission monitor, allow list and issue
 * actions. `setInstance` must have run before QML first asks for the singleton through `create`.
 */
#include "shell_controller.h"

#include "runtime/async.h"

#include "notifications/app_permission_manager.h"
#include "notifications/extension_installer_service.h"
#include "notifications/notification_service.h"
#include "ui/agent_presentation.h"
#include "ui/panel_placement.h"

#include <QCursor>
#include <QDateTime>

namespace fl::shell {

namespace {

// Used for every string handed to QML; `fromStdString` reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// `setIncidents` upper-cases this word, so `redact` shows as REDACTED. The empty string is reached
// only for a value outside the enumeration.
const char* actionWord(IncidentAction action) {
    switch (action) {
        case IncidentAction::redact: return "Redacted";
        case IncidentAction::block: return "Blocked";
        case IncidentAction::securely: return "Secure";
        case IncidentAction::ignore: return "Ignored";
        case IncidentAction::failedRemedy: return "Not redacted";
    }
    return "";
}

// `redact` and `securely` share the first color; `block`, `ignore` and `failedRemedy` share the
// second.
ui::Rgb actionColor(IncidentAction action) {
    return (action == IncidentAction::redact || action == IncidentAction::securely) ? ui::Rgb{1.0, 0.6, 0.2}
                                                                                      : ui::Rgb{1.0, 0.35, 0.35};
}

}  // namespace

// `console_` is declared before `issueActions_`, so it is already built when its reference is
// taken here. The lambda holds `app` by reference, so the app must outlive this controller.
ShellController::ShellController(FerrowlineApp& app, ui::ShellModel& model, Executor& main)
    : app_(app),
      model_(model),
      main_(main),
      issueActions_(app.extensionInstaller(), app.notificationService(), console_,
                    [&app](const AppIssue& issue) { return app.handleIssueAction(issue); }),
      performance_(main, *app.ports().processInfo) {
    BundleInfo& bundle = *app_.ports().bundle;
    // Read once from two bundle info keys, which is why the `version` property is CONSTANT.
    version_ = q(ui::versionText(bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion")));
    // The sampler callback only signals; QML then reads the figures back through `cpuText`,
    // `memoryText` and the colors.
    performance_.setOnSample([this] { emit performanceChanged(); });
}

ShellController::~ShellController() {
    // The singleton is cleared only when it points here, so destroying some other instance leaves
    // it set.
    if (instance_ == this) instance_ = nullptr;
}

ShellController* ShellController::create(QQmlEngine*, QJSEngine* engine) {
    // `setInstance` must come first. CppOwnership keeps the JS engine from deleting the controller
    // when QML drops it.
    Q_ASSERT(instance_);
    engine->setObjectOwnership(instance_, QJSEngine::CppOwnership);
    return instance_;
}

bool ShellController::signedIn() const { return model_.view().authenticated; }
// Each header getter recomputes the whole header from the current view, so all of them stay
// consistent after one `changed`.
QString ShellController::title() const { return q(ui::dashboardHeader(model_.view()).title); }
QString ShellController::subtitle() const { return q(ui::dashboardHeader(model_.view()).subtitle); }
QString ShellController::statusColor() const { return q(ui::hex(ui::dashboardHeader(model_.view()).color)); }

QString ShellController::buttonLabel() const {
    // The second argument is true while accessibility is not yet trusted. Label, enabled flag and
    // style are three reads of the same computed button.
    return q(ui::startStopButton(model_.view().state, !model_.view().accessibilityTrusted).label);
}
bool ShellController::buttonEnabled() const {
    return ui::startStopButton(model_.view().state, !model_.view().accessibilityTrusted).enabled;
}
QString ShellController::buttonStyle() const {
    switch (ui::startStopButton(model_.view().state, !model_.view().accessibilityTrusted).style) {
        case ui::ButtonStyle::stop: return QStringLiteral("stop");
        case ui::ButtonStyle::warm: return QStringLiteral("warm");
        case ui::ButtonStyle::green: return QStringLiteral("green");
    }
    return {};
}

QString ShellController::panel() const {
    switch (ui::dashboardHeader(model_.view()).panel) {
        case ui::StatePanel::none: return QStringLiteral("none");
        case ui::StatePanel::accessibility: return QStringLiteral("accessibility");
        case ui::StatePanel::download: return QStringLiteral("download");
        case ui::StatePanel::modelsUnavailable: return QStringLiteral("modelsUnavailable");
    }
    return {};
}

bool ShellController::timelineShown() const { return ui::dashboardHeader(model_.view()).timelineShown; }

QStringList ShellController::problems() const {
    QStringList out;
    for (const auto& p : model_.configurationProblems()) out << q(p);
    return out;
}

// Empty rather than a zero count when there are no incidents, for example before `setIncidents`
// first runs.
QString ShellController::eventCount() const { return incidentCount_ ? q(ui::eventCountText(incidentCount_)) : QString(); }
QString ShellController::cpuText() const { return q(ui::cpuText(performance_.cpuPercent())); }
QString ShellController::cpuColor() const { return q(ui::hex(ui::cpuColor(performance_.cpuPercent()))); }
QString ShellController::memoryText() const { return q(ui::memoryText(performance_.memoryMB())); }
QString ShellController::memoryColor() const { return q(ui::hex(ui::memoryColor(performance_.memoryMB()))); }

bool ShellController::modelsPillShown() const {
    const AgentState s = model_.view().state;
    // The pill is hidden in exactly two states: while models download and when they are
    // unavailable.
    return s != AgentState::downloadingModels && s != AgentState::modelsUnavailable;
}

void ShellController::signIn() { app_.agentService().openLogin(); }

void ShellController::startStop() {
    AgentService& agent = app_.agentService();
    // The decision comes from the agent's state at the moment of the press, not from the label
    // shown on screen.
    if (ui::startStopStops(agent.state().value())) {
        agent.stop(StopKind::normal);
    } else {
        agent.start();
    }
}

void ShellController::grantAccessibility() { app_.permissionMonitor().requestAccessibility(); }

// A retry is a plain start; nothing is reset first.
void ShellController::retry() { app_.agentService().start(); }

void ShellController::openPage(const QString& path) {
    const std::string base = app_.ports().bundle->infoString("DashboardUrl").value_or("http://127.0.0.1:8787");
    (void)app_.ports().workspace->openURL(base + path.toStdString());
}

void ShellController::setWindowShown(bool shown) {
    model_.setMainWindowShown(shown);
    // Permission changes are followed closely while the user looks at them.
    app_.permissionMonitor().startPolling(shown ? AppPermissionManager::WINDOW_SHOWN_INTERVAL
                                                : AppPermissionManager::WINDOW_HIDDEN_INTERVAL);
    // The footer's figures are sampled only while they are on screen.
    if (shown) {
        performance_.start();
    } else {
        performance_.stop();
    }
}

void ShellController::showStatus(const std::string& message, bool isLoading) {
    hudMessage_ = q(message);
    hudLoading_ = isLoading;
    // Pointer position in global screen coordinates. `hudOrigin` fits the 250 by 60 box onto the
    // screens; when it returns nothing, the previous `hudX_` and `hudY_` stay in use.
    const QPoint pointer = QCursor::pos();
    if (auto origin = ui::hudOrigin(app_.ports().screens->screens(), Point{double(pointer.x()), double(pointer.y())},
                                    Size{HUD_WIDTH, HUD_HEIGHT})) {
        hudX_ = static_cast<int>(origin->x);
        hudY_ = static_cast<int>(origin->y);
    }
    // One `hudChanged` covers message, loading flag and position together.
    hudVisible_ = true;
    emit hudChanged();
}

void ShellController::hideStatus() {
    // A second hide in a row emits nothing.
    if (!hudVisible_) return;
    hudVisible_ = false;
    emit hudChanged();
}

void ShellController::setAllowedValues(const std::vector<AllowedValue>& values) {
    QVariantList list;
    for (const AllowedValue& value : values) {
        QVariantMap item;
        item[QStringLiteral("hash")] = q(value.hash);
        // Only the first 8 characters of the hash are shown, and a shorter hash is shown whole. An
        // empty label shows as a dash.
        item[QStringLiteral("fingerprint")] = q(value.hash.substr(0, 8));
        item[QStringLiteral("label")] = q(value.label.empty() ? std::string("—") : value.label);
        list << item;
    }
    allowedValues_ = list;
    emit allowedValuesChanged();
}

void ShellController::removeAllowedValue(const QString& hash) {
    (void)spawn(main_, app_.allowList().remove(hash.toStdString()));
}

void ShellController::setIncidents(const std::vector<Incident>& incidents) {
    QVariantList list;
    for (std::size_t i = 0; i < incidents.size(); ++i) {
        const Incident& incident = incidents[i];
        // The timestamp becomes milliseconds since the epoch. It is then formatted twice in local
        // time: a short HH:mm and a full stamp with seconds.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(incident.timestamp.time_since_epoch()).count());
        QVariantMap item;
        item[QStringLiteral("time")] = when.toLocalTime().toString(QStringLiteral("HH:mm"));
        item[QStringLiteral("stamp")] = when.toLocalTime().toString(QStringLiteral("MMM dd, HH:mm:ss"));
        item[QStringLiteral("action")] = QString::fromLatin1(actionWord(incident.actionTaken)).toUpper();
        item[QStringLiteral("color")] = q(ui::hex(actionColor(incident.actionTaken)));
        item[QStringLiteral("appName")] = q(incident.appName);
        // Only the last element of the vector is marked latest; with a single incident it is that
        // one.
        item[QStringLiteral("latest")] = i + 1 == incidents.size();
        list << item;
    }
    incidents_ = list;
    // The count feeds `eventCount`. Rows and count share the single `changed` signal.
    incidentCount_ = incidents.size();
    emit changed();
}

void ShellController::setIssues(const std::vector<AppIssue>& issues) {
    // The full issues are kept beside the cards because `triggerIssue` hands a whole AppIssue to
    // `issueActions_`.
    issues_ = issues;
    QVariantList list;
    for (const auto& card : ui::issueCards(issues)) {
        QVariantMap item;
        item[QStringLiteral("id")] = q(card.id);
        item[QStringLiteral("symbol")] = q(card.symbol);
        item[QStringLiteral("color")] = q(ui::hex(card.color));
        // A missing title or action label becomes an empty string for QML.
        item[QStringLiteral("title")] = card.title ? q(*card.title) : QString();
        item[QStringLiteral("message")] = q(card.message);
        item[QStringLiteral("actionLabel")] = card.actionLabel ? q(*card.actionLabel) : QString();
        list << item;
    }
    issueCards_ = list;
    emit issuesChanged();
}

void ShellController::triggerIssue(const QString& id) {
    // Linear search by id: the first match is triggered, and an unknown id does nothing.
    for (const auto& issue : issues_) {
        if (q(issue.id) != id) continue;
        // A copy: the action may change the list it came from.
        const AppIssue pressed = issue;
        issueActions_.trigger(pressed);
        return;
    }
}

}  // namespace fl::shell
