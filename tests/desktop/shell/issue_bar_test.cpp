// The main window's issue bar and the tray menu's issue entries with the real QML and controller
// over the simulated desktop: what they show, and where their buttons lead.

// Before any Qt header: the simulated platform has a member named `signals`.
#include "sim_shell_world.h"

#include "image_compare.h"
#include "notifications/extension_installer_service.h"
#include "notifications/issue_manager.h"
#include "notifications/notification_service.h"
#include "qt_executor.h"
#include "runtime/console.h"
#include "shell_controller.h"
#include "tray_icon.h"
#include "ui/issue_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

namespace fl::shell_test {
namespace {

struct IssueWorld : SimShellWorld {
    Subscription issuesWatch;
    QQuickWindow* main = nullptr;

    IssueWorld()
        : SimShellWorld(AgentState::running, true, [](sim::SimPlatform& p) {
              p.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
          }) {
        // As the shell does: the issue list reaches the windows.
        issuesWatch = app->issueManager().issues().subscribe(
            [this](const std::vector<AppIssue>& issues) { controller->setIssues(issues); });
        main = load("Main.qml", "mainWindow");
    }

    bool waitFor(const std::function<bool()>& done, int ms = 5000) { return pumpUntil(done, ms); }
    void press(const QString& title) {
        QQuickItem* button = nullptr;
        ASSERT_TRUE(waitFor([&] { return (button = findButton(main->contentItem(), title)) != nullptr; }))
            << title.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
};

TEST(IssueBar, ShowsEachIssueAsACardAndItsButtonReachesTheIssuesOwner) {
    IssueWorld w;
    ASSERT_NE(w.main, nullptr);
    w.main->setFlags(w.main->flags() | Qt::FramelessWindowHint);
    w.main->resize(480, 460);
    w.main->show();

    // The extension is missing, and a model update waits on a notification server without buttons.
    w.platform.notifications.setShowsActions(false);
    w.app->extensionInstaller().checkAndNotify();
    w.app->agentService().setPendingModelUpdate(PendingModelUpdate{"2.0", w.executor.wallNow()});
    w.app->agentService().evaluatePendingModelUpdate();
    ASSERT_TRUE(w.waitFor([&] { return w.controller->issues().size() == 2; }));
    checkGolden(stableGrab(w.main), QStringLiteral(FL_GOLDEN_DIR), QStringLiteral("main-issue-bar"), 8,
                "scripts/update-shell-goldens");

    // "Install" with Brave installed opens the store page in Brave.
    w.platform.workspace.installApplication({"brave-browser", "/usr/share/applications/brave-browser.desktop"});
    w.press(QStringLiteral("Install"));
    ASSERT_TRUE(w.waitFor([&] { return !w.platform.workspace.openedURLs().empty(); }));
    EXPECT_EQ(w.platform.workspace.openedURLs()[0].target, ExtensionInstallerService::storePageURL());
    EXPECT_EQ(w.platform.workspace.openedURLs()[0].application, "/usr/share/applications/brave-browser.desktop");

    // "Apply Now" applies the waiting update and takes its card away.
    w.press(QStringLiteral("Apply Now"));
    EXPECT_TRUE(w.waitFor([&] { return w.console.contains("[Agent] Applying pending model update \u2014 restarting engine."); }));
    EXPECT_TRUE(w.waitFor([&] { return w.controller->issues().size() == 1; }));
}

TEST(IssueBar, TheTrayMenuListsTheIssuesAndTheirEntriesAnswerWithTheIssuesId) {
    IssueWorld w;
    std::vector<std::string> actions;
    shell::TrayIcon tray([&](const std::string& id) { actions.push_back(id); }, [] {});
    shell::TrayContent content;
    content.version = "Version 0.1.0";
    const AppIssue missing = ExtensionInstallerService::missingIssue();
    content.issues.emplace_back(missing.id, ui::issueMenuText(missing));
    tray.update(content);
    QAction* entry = nullptr;
    for (QAction* a : tray.menu()->actions())
        if (a->objectName() == QStringLiteral("issue:ferrowline.chrome_extension_missing")) entry = a;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_TRUE(entry->text().contains(QStringLiteral("Chrome Extension Required \u2014 Install")));
    entry->trigger();
    EXPECT_EQ(actions, std::vector<std::string>{"issue:ferrowline.chrome_extension_missing"});
}

}  // namespace
}  // namespace fl::shell_test

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    QApplication app(argc, argv);
    app.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
