// Renders the main window's states and the status pill with the real QML and controller, over the
// simulated desktop, and compares them with the committed images in golden/. With
// FL_UPDATE_GOLDEN=1 the images are written instead (tools: scripts/update-shell-goldens).

// Before any Qt header: the simulated platform has a member named `signals`.
#include "sim_shell_world.h"

#include "image_compare.h"
#include "tray_icon.h"
#include "ui/menu_presentation.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

namespace fl::shell_test {
namespace {

// Largest per-channel difference checkGolden lets through for one pixel. As the ImageComparison
// test shows with the same value, a difference of 8 in every colour channel still matches, while 9
// in any single channel does not.
constexpr int TOLERANCE = 8;

// Starts stopped and signed out, and loads both QML windows once. load gives nullptr when no root
// object has the wanted name, so the test asserts both windows before using them.
struct GoldenWorld : SimShellWorld {
    QQuickWindow* main = nullptr;
    QQuickWindow* hud = nullptr;

    GoldenWorld() : SimShellWorld(AgentState::stopped, false) {
        main = load("Main.qml", "mainWindow");
        hud = load("StatusHud.qml", "statusHud");
    }

    // Spins the event loop in real time, in slices of at most 10 ms, so queued layout and paint
    // work has run. The tray menu needs this before it is grabbed, because it is a widget and is
    // not taken through stableGrab.
    void settle(int ms = 100) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
};

// Every golden check in this file goes through here, so all of them share one tolerance and the
// folder compiled in as FL_GOLDEN_DIR.
void check(const QImage& actual, const QString& name) {
    checkGolden(actual, QStringLiteral(FL_GOLDEN_DIR), name, TOLERANCE, "scripts/update-shell-goldens");
}

// Each tuple raises one pixel's red, green and blue by dr, dg, db and lowers its alpha by da. For
// example, {9,0,0,0} turns red 100 into 109, one over the tolerance of 8, so exactly one pixel
// differs.
TEST(ImageComparison, EveryChannelCountsAndAlphaMustMatch) {
    QImage base(4, 4, QImage::Format_ARGB32);
    base.fill(qRgba(100, 100, 100, 255));
    for (auto [dr, dg, db, da, differs] : {std::tuple{0, 0, 0, 0, false}, std::tuple{8, 8, 8, 0, false},
                                           std::tuple{9, 0, 0, 0, true}, std::tuple{0, 9, 0, 0, true},
                                           std::tuple{0, 0, 9, 0, true}, std::tuple{0, 0, 0, 1, true}}) {
        QImage other = base.copy();
        other.setPixel(2, 1, qRgba(100 + dr, 100 + dg, 100 + db, 255 - da));
        const auto d = compareImages(other, base, 8);
        EXPECT_EQ(!d.matches(), differs) << dr << dg << db << da;
        EXPECT_EQ(d.pixels, differs ? 1 : 0);
    }
    // A 3×4 crop compared with the 4×4 base must fail even at tolerance 255, so a change of size
    // is not hidden by a loose tolerance.
    EXPECT_FALSE(compareImages(base.copy(0, 0, 3, 4), base, 255).matches());
}

// The steps share one world and run in order. Each one changes state and grabs the window, and
// later steps clear the lists that earlier steps set, so every image shows only its own state.
TEST(ShellGolden, MainWindowStatesAndTheStatusPill) {
    GoldenWorld w;
    ASSERT_TRUE(w.main && w.hud);
    // The window is a fixed 480×360 and frameless, so each golden image is grabbed at one known
    // size.
    w.main->setFlags(w.main->flags() | Qt::FramelessWindowHint);
    w.main->resize(480, 360);
    w.main->show();

    // The constructor's state: stopped and not authenticated.
    check(stableGrab(w.main), QStringLiteral("main-signed-out"));

    w.authenticated.set(true);
    w.state.set(AgentState::running);
    std::vector<Incident> incidents;
    // Three incidents from the same app, one for each action, at 0, 7 and 42 minutes past a fixed
    // base.
    for (auto [minute, action] : {std::pair{0, IncidentAction::redact}, std::pair{7, IncidentAction::block},
                                  std::pair{42, IncidentAction::securely}}) {
        Incident incident;
        incident.appName = "Slack";
        incident.actionTaken = action;
        // A fixed base plus a minute offset, so the drawn times are the same on every run; main
        // sets TZ to UTC for this.
        incident.timestamp = WallTime(std::chrono::hours(493'000) + std::chrono::minutes(minute));
        incidents.push_back(incident);
    }
    w.controller->setIncidents(incidents);
    check(stableGrab(w.main), QStringLiteral("main-running"));
    // Values let through with "Proceed Anyway", by fingerprint and kind, each with its Remove.
    w.controller->setAllowedValues({{"3f1c9a0b" + std::string(56, '0'), "PASSWORD"}, {"9e07d2c4" + std::string(56, '1'), ""}});
    check(stableGrab(w.main), QStringLiteral("main-allowed-values"));
    // Both lists are emptied, so none of the later grabs shows them.
    w.controller->setAllowedValues({});
    w.controller->setIncidents({});

    w.state.set(AgentState::stopped);
    w.trusted.set(false);
    check(stableGrab(w.main), QStringLiteral("main-accessibility-off"));

    // trusted is set back to true so that the error grab differs from the running grab only in its
    // state.
    w.trusted.set(true);
    w.state.set(AgentState::error);
    check(stableGrab(w.main), QStringLiteral("main-error"));

    // The pill is drawn in the hud window that GoldenWorld loaded, and it is grabbed after the
    // controller shows the text.
    w.controller->showStatus("Login successful", false);
    check(stableGrab(w.hud), QStringLiteral("hud-login-successful"));
}

// Fills the tray menu from the same ui helpers that build its content, for a running and signed-in
// view. The tray's callbacks do nothing, so no row can act on anything during the test.
TEST(ShellGolden, TrayMenuSignedIn) {
    GoldenWorld w;
    shell::TrayIcon tray([](const std::string&) {}, [] {});
    shell::TrayContent content;
    const ui::AgentView view{AgentState::running, true, true};
    content.status = ui::menuStatus(view);
    content.iconName = "Menu-logo";
    content.iconColor = content.status.color;
    content.rows = ui::menuRows(true, true, true);
    content.startStop = ui::startStopButton(view.state, false);
    content.version = "Version 0.1.0";
    tray.update(content);
    // The menu is sized to its rows, and pending events are run, before it is grabbed as a widget.
    tray.menu()->adjustSize();
    w.settle();
    check(tray.menu()->grab().toImage(), QStringLiteral("tray-menu-signed-in"));
}

}  // namespace
}  // namespace fl::shell_test

int main(int argc, char** argv) {
    // Incident times are drawn in local time.
    setenv("TZ", "UTC", 1);
    QApplication app(argc, argv);
    // A fixed font, so the text in the goldens does not depend on the machine's default font.
    app.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
