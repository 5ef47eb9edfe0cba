#pragma once

#include "app/ferrowline_app.h"
#include "incidents/incident.h"
#include "notifications/app_issue.h"
#include "runtime/console.h"
#include "ui/issue_list.h"
#include "ui/performance_model.h"
#include "ui/shell_model.h"

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QVariantList>

namespace fl::shell {

// The windows' side of the shell: what the main window and the status HUD show, and the actions
// they offer. Every rule lives in the view models of src/ui; this only converts.
class ShellController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(QString buttonStyle READ buttonStyle NOTIFY changed)
    Q_PROPERTY(QString panel READ panel NOTIFY changed)
    Q_PROPERTY(bool timelineShown READ timelineShown NOTIFY changed)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QStringList problems READ problems NOTIFY changed)
    Q_PROPERTY(QVariantList incidents READ incidents NOTIFY changed)
    Q_PROPERTY(QVariantList allowedValues READ allowedValues NOTIFY allowedValuesChanged)
    Q_PROPERTY(QVariantList issues READ issues NOTIFY issuesChanged)
    Q_PROPERTY(QString eventCount READ eventCount NOTIFY changed)
    Q_PROPERTY(QString cpuText READ cpuText NOTIFY performanceChanged)
    Q_PROPERTY(QString cpuColor READ cpuColor NOTIFY performanceChanged)
    Q_PROPERTY(QString memoryText READ memoryText NOTIFY performanceChanged)
    Q_PROPERTY(QString memoryColor READ memoryColor NOTIFY performanceChanged)
    Q_PROPERTY(bool modelsPillShown READ modelsPillShown NOTIFY changed)

    Q_PROPERTY(bool hudVisible READ hudVisible NOTIFY hudChanged)
    Q_PROPERTY(QString hudMessage READ hudMessage NOTIFY hudChanged)
    Q_PROPERTY(bool hudLoading READ hudLoading NOTIFY hudChanged)
    Q_PROPERTY(int hudX READ hudX NOTIFY hudChanged)
    Q_PROPERTY(int hudY READ hudY NOTIFY hudChanged)

public:
    static constexpr int HUD_WIDTH = 250;
    static constexpr int HUD_HEIGHT = 60;
    ShellController(FerrowlineApp& app, ui::ShellModel& model, Executor& main);
    ~ShellController() override;

    // The one instance, for QML (it stays owned by C++).
    static ShellController* create(QQmlEngine*, QJSEngine*);
    static void setInstance(ShellController* instance) { instance_ = instance; }

    bool signedIn() const;
    QString title() const;
    QString subtitle() const;
    QString statusColor() const;
    QString buttonLabel() const;
    bool buttonEnabled() const;
    QString buttonStyle() const;
    QString panel() const;
    bool timelineShown() const;
    QString version() const { return version_; }
    QStringList problems() const;
    QVariantList incidents() const { return incidents_; }
    // The values the user let through, each by fingerprint (never the value) and kind of data.
    QVariantList allowedValues() const { return allowedValues_; }
    QVariantList issues() const { return issueCards_; }
    QString eventCount() const;
    QString cpuText() const;
    QString cpuColor() const;
    QString memoryText() const;
    QString memoryColor() const;
    bool modelsPillShown() const;

    bool hudVisible() const { return hudVisible_; }
    QString hudMessage() const { return hudMessage_; }
    bool hudLoading() const { return hudLoading_; }
    int hudX() const { return hudX_; }
    int hudY() const { return hudY_; }

    Q_INVOKABLE void signIn();
    Q_INVOKABLE void startStop();
    Q_INVOKABLE void grantAccessibility();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void openPage(const QString& path);
    // The main window reports whether it is on screen.
    Q_INVOKABLE void setWindowShown(bool shown);
    // The button of the issue with that id (main window or tray menu).
    Q_INVOKABLE void triggerIssue(const QString& id);
    // "Remove" beside an allowed value: deleted on the server, then flagged again here.
    Q_INVOKABLE void removeAllowedValue(const QString& hash);

    void showStatus(const std::string& message, bool isLoading);
    void hideStatus();
    void setIncidents(const std::vector<Incident>& incidents);
    void setAllowedValues(const std::vector<AllowedValue>& values);
    void setIssues(const std::vector<AppIssue>& issues);

signals:
    void changed();
    void hudChanged();
    void performanceChanged();
    void issuesChanged();
    void allowedValuesChanged();
    void showMainWindowRequested();
    void closeMainWindowRequested();

private:
    static inline ShellController* instance_ = nullptr;
    FerrowlineApp& app_;
    ui::ShellModel& model_;
    Executor& main_;
    QString version_;
    QVariantList incidents_;
    QVariantList allowedValues_;
    std::vector<AppIssue> issues_;
    QVariantList issueCards_;
    StdoutConsole console_;
    ui::IssueActions issueActions_;
    std::size_t incidentCount_ = 0;
    ui::PerformanceModel performance_;
    bool hudVisible_ = false;
    QString hudMessage_;
    bool hudLoading_ = false;
    int hudX_ = 0;
    int hudY_ = 0;
};

}  // namespace fl::shell
