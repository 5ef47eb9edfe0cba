// The prompt panel on the real Linux ports over a fixture chat window: it appears at the lower
// right of the window the user types in, the focus stays in that window, and a click on a button
// of the panel answers the prompt.

// Before any Qt header: the platform has a member named `signals`.
#include "linux/linux_platform.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"
#include "prompt_controller.h"
#include "quick_items.h"
#include "qt_executor.h"
#include "qt_pasteboard.h"
#include "shell_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

namespace fl::shell_test {
namespace {

class NoBackend : public SecretShareBackend {
public:
    std::optional<std::string> endpoint(std::string_view) const override { return std::nullopt; }
    std::string dashboardBase() const override { return "http://127.0.0.1:9"; }
    Task<std::string> request(std::string, std::string, std::optional<std::string>) override {
        throw std::runtime_error("no backend in this test");
        co_return std::string();
    }
};

class NoNotifications : public NotificationScheduling {
public:
    Task<void> scheduleNotification(std::string, std::string, NotificationSound, NotificationCategory, bool,
                                    std::string) override {
        co_return;
    }
};

// Keeps Qt running while waiting (the panel lives on this thread).
bool pump(const std::function<bool()>& condition, int ms = 10000) { return pumpUntil(condition, ms); }

// A top-level X window's rectangle in root coordinates.
QRect rootGeometry(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    XWindowAttributes a;
    QRect r;
    Window child;
    int x = 0, y = 0;
    if (XGetWindowAttributes(d, window, &a) && XTranslateCoordinates(d, window, a.root, 0, 0, &x, &y, &child))
        r = QRect(x, y, a.width, a.height);
    XCloseDisplay(d);
    return r;
}

TEST(PromptWindow, AppearsAtTheLowerRightOfTheChatWindowKeepsItsFocusAndAClickAnswers) {
    shell::QtExecutor executor;
    linux_port::LinuxPlatform platform(executor);
    Ports ports = platform.ports();
    NoBackend backend;
    shell::QtPasteboard pasteboard;
    SecureSecretSharing sharing(backend, pasteboard);
    NoNotifications notifications;
    shell::PromptController controller(executor);
    shell::PromptController::setInstance(&controller);
    controller.attach({executor, *ports.accessibility, *ports.workspace, *ports.screens, *ports.settings, notifications,
                       sharing});
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/PromptPanel.qml")));
    QQuickWindow* panel = nullptr;
    for (QObject* root : engine.rootObjects())
        if (root->objectName() == QLatin1String("promptPanel")) panel = qobject_cast<QQuickWindow*>(root);
    ASSERT_NE(panel, nullptr);

    desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    ASSERT_TRUE(chat.started());
    desktop_test::User user;
    ASSERT_TRUE(user.activate(chat.window()));
    ASSERT_TRUE(pump([&] { return activeWindow() == chat.window(); })) << activeWindow() << " " << chat.window();
    const unsigned long before = activeWindow();

    ViolationContext context;
    context.text = "AKIAIOSFODNN7EXAMPLE";
    context.entities = {Entity{"API_KEY", context.text, 0, 20}};
    PolicyViolation violation;
    violation.rule.action = PolicyAction::block;
    context.violatedPolicy = violation;
    std::vector<UserAction> selections;
    controller.showPrompt(context, [&](const UserAction& action, const PromptDismiss& dismiss) {
        selections.push_back(action);
        dismiss();
    });
    std::optional<unsigned long> shown;
    ASSERT_TRUE(pump([&] { return (shown = mappedWindowNamed("Ferrowline Prompt")).has_value(); }));
    // Until the panel turns focusable, then once more: the chat window kept the focus.
    ASSERT_TRUE(pump([&] { return !panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus); }));
    ASSERT_TRUE(pump([&] { return rootGeometry(*shown).isValid(); }));
    EXPECT_EQ(activeWindow(), before);
    EXPECT_FALSE(panel->isActive());

    // Beside the chat as the placement rule decides (lower right of the window when that covers
    // neither its field nor its title bar): on screen, clear of the chat's title bar.
    const QRect window = rootGeometry(chat.window());
    const QRect placed = rootGeometry(*shown);
    EXPECT_EQ(placed.size(), QSize(360, 150));
    const auto screens = ports.screens->screens();
    ASSERT_FALSE(screens.empty());
    const Rect work = screens.front().visibleFrame;
    EXPECT_GE(placed.left(), static_cast<int>(work.minX()));
    EXPECT_GE(placed.top(), static_cast<int>(work.minY()));
    EXPECT_LE(placed.right() + 1, static_cast<int>(work.maxX()));
    EXPECT_LE(placed.bottom() + 1, static_cast<int>(work.maxY()));
    const QRect titleBar(window.left(), window.top() - 32, window.width(), 64);
    EXPECT_FALSE(placed.intersects(titleBar)) << window.x() << "," << window.y() << " " << window.width() << "x"
                                              << window.height() << " panel at " << placed.x() << "," << placed.y();

    // A click on "Okay" answers the prompt and closes the panel.
    QQuickItem* okay = findButton(panel->contentItem(), QStringLiteral("Okay"));
    ASSERT_NE(okay, nullptr);
    const QPointF centre = okay->mapToScene(QPointF(okay->width() / 2, okay->height() / 2));
    user.click(placed.x() + centre.x(), placed.y() + centre.y());
    ASSERT_TRUE(pump([&] { return !selections.empty(); }));
    EXPECT_EQ(selections, std::vector<UserAction>{UserAction::close()});
    EXPECT_TRUE(pump([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); }));
}

}  // namespace
}  // namespace fl::shell_test

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
