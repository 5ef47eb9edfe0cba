// The violation prompt and the secure-link panel with the real QML and controller, over the
// simulated desktop: where the panel goes, what each button reports, the link page, the tips.

// Before any Qt header: the simulated platform has a member named `signals`.
#include "sim/sim_platform.h"

#include "image_compare.h"
#include "prompt_controller.h"
#include "quick_items.h"
#include "qt_executor.h"
#include "sim/fixtures.h"

#include <QApplication>
#include <QDir>
#include <QStyleHints>
#include <QElapsedTimer>
#include <QFont>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

namespace fl::shell_test {
namespace {

class ScriptedShareBackend : public SecretShareBackend {
public:
    int calls = 0;
    bool unreachable = false;
    std::optional<std::string> endpoint(std::string_view path) const override {
        return "http://api.test/api/" + std::string(path);
    }
    std::string dashboardBase() const override { return "https://dash.test"; }
    Task<std::string> request(std::string, std::string, std::optional<std::string>) override {
        ++calls;
        if (unreachable) throw std::runtime_error("Could not connect to the server.");
        co_return std::string(R"({"document_id":"doc-42"})");
    }
};

class RecordingNotifications : public NotificationScheduling {
public:
    std::vector<std::string> titles;
    Task<void> scheduleNotification(std::string title, std::string, NotificationSound, NotificationCategory, bool,
                                    std::string) override {
        titles.push_back(std::move(title));
        co_return;
    }
};

bool waitFor(const std::function<bool()>& condition, int ms = 10000) { return pumpUntil(condition, ms); }

Entity entity(std::string label, std::string text, std::int64_t start) {
    return {std::move(label), text, start, start + static_cast<std::int64_t>(text.size())};
}

ViolationContext blockRemediate(std::string text, std::vector<Entity> entities) {
    ViolationContext c;
    c.text = std::move(text);
    c.entities = std::move(entities);
    PolicyViolation v;
    v.rule.action = PolicyAction::blockRemediate;
    v.policyId = "001";
    c.violatedPolicy = v;
    return c;
}

const std::string KEY = "AKIAIOSFODNN7EXAMPLE";

struct PanelWorld {
    shell::QtExecutor executor;
    sim::SimPlatform platform{executor};
    ScriptedShareBackend backend;
    SecureSecretSharing sharing{backend, platform.pasteboard};
    RecordingNotifications notifications;
    shell::PromptController controller{executor};
    QQmlApplicationEngine engine;
    QQuickWindow* panel = nullptr;
    sim::ChatApp chat;
    std::vector<UserAction> selections;
    bool dismissOnSelection = true;

    PanelWorld() {
        platform.screens.setScreens({Screen{makeRect(0, 0, 1920, 1080), makeRect(0, 30, 1920, 1050)}});
        chat = sim::addChatApp(platform.desktop, sim::ChatAppOptions{});
        shell::PromptController::setInstance(&controller);
        controller.attach({executor, platform.accessibility, platform.workspace, platform.screens, platform.settings,
                           notifications, sharing});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/PromptPanel.qml")));
        for (QObject* root : engine.rootObjects())
            if (root->objectName() == QLatin1String("promptPanel")) panel = qobject_cast<QQuickWindow*>(root);
    }

    void show(ViolationContext context) {
        controller.showPrompt(std::move(context), [this](const UserAction& action, const PromptDismiss& dismiss) {
            selections.push_back(action);
            if (dismissOnSelection) dismiss();
        });
        ASSERT_TRUE(waitFor([this] { return panel->isVisible() && panel->isExposed(); }));
    }

    void press(const QString& title) {
        QQuickItem* button = nullptr;
        ASSERT_TRUE(waitFor([&] { return (button = findButton(panel->contentItem(), title)) != nullptr; }))
            << title.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
};

TEST(PromptPanel, OpensOverTheLowerRightOfTheTypingWindowWithoutTakingTheFocus) {
    PanelWorld w;
    ASSERT_NE(w.panel, nullptr);
    w.show(blockRemediate("my key is " + KEY, {entity("API_KEY", KEY, 10)}));
    // The chat window is 100,100 800x600: right edge 20 inside, bottom edge 120 above its bottom.
    EXPECT_EQ(w.panel->geometry(), QRect(900 - 360 - 20, 700 - 120 - 150, 360, 150));
    EXPECT_TRUE(w.panel->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w.panel->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w.panel->flags().testFlag(Qt::Tool));
    EXPECT_FALSE(w.panel->isActive());
    EXPECT_EQ(w.controller.title(), QStringLiteral("Sensitive Data Detected"));
    EXPECT_NE(findButton(w.panel->contentItem(), QStringLiteral("Proceed Anyway")), nullptr);
    EXPECT_NE(findButton(w.panel->contentItem(), QStringLiteral("Secure options")), nullptr);
}

TEST(PromptPanel, ButtonsReportTheirChoiceAndDismissClosesThePanelAndPostsTheTipOnce) {
    PanelWorld w;
    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    w.press(QStringLiteral("Proceed Anyway"));
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    EXPECT_EQ(w.selections, std::vector<UserAction>{UserAction::ignore()});
    ASSERT_TRUE(waitFor([&] { return w.notifications.titles.size() == 1; }));
    EXPECT_EQ(w.notifications.titles[0], "Action Logged");

    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    w.press(QStringLiteral("Proceed Anyway"));
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    EXPECT_EQ(w.notifications.titles.size(), 1u);

    // Block: "Okay" closes; warn: "Close".
    ViolationContext blocked = blockRemediate(KEY, {entity("API_KEY", KEY, 0)});
    blocked.violatedPolicy->rule.action = PolicyAction::block;
    w.show(blocked);
    w.press(QStringLiteral("Okay"));
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    ViolationContext warned = blocked;
    warned.violatedPolicy->rule.action = PolicyAction::warn;
    w.show(warned);
    w.press(QStringLiteral("Close"));
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    EXPECT_EQ(w.selections, (std::vector<UserAction>{UserAction::ignore(), UserAction::ignore(), UserAction::close(),
                                                     UserAction::close()}));
}

TEST(PromptPanel, SendSecurelyMakesTheLinkAndReportsIt) {
    PanelWorld w;
    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    w.press(QStringLiteral("Send Securely"));
    ASSERT_TRUE(waitFor([&] { return !w.selections.empty(); }));
    ASSERT_EQ(w.selections.size(), 1u);
    EXPECT_EQ(w.selections[0].kind, UserAction::Kind::sendSecureLink);
    EXPECT_EQ(w.selections[0].link.rfind("https://dash.test/secret-share/doc-42#", 0), 0u) << w.selections[0].link;
    EXPECT_EQ(w.backend.calls, 1);
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    EXPECT_EQ(w.platform.pasteboard.string(), w.selections[0].link);
}

TEST(PromptPanel, SecureAndReplaceFromTheMenuAsksForRedaction) {
    PanelWorld w;
    w.show(blockRemediate("my key is " + KEY, {entity("API_KEY", KEY, 10)}));
    const QVariantList choices = w.controller.choices();
    ASSERT_EQ(choices.size(), 3);
    EXPECT_EQ(choices[2].toMap()["title"].toString(), QStringLiteral("Secure & Replace"));
    w.controller.choose(2);
    ASSERT_TRUE(waitFor([&] { return !w.selections.empty(); }));
    EXPECT_EQ(w.selections[0].kind, UserAction::Kind::sendSecureLinkAndRedact);
}

TEST(PromptPanel, StandalonePanelMakesALinkFromTypedTextAndCopyLinkCloses) {
    PanelWorld w;
    w.controller.showSecretShare(std::nullopt, true);
    ASSERT_TRUE(waitFor([&] { return w.panel->isVisible(); }));
    EXPECT_EQ(w.controller.sharePhase(), QStringLiteral("enterSecret"));
    EXPECT_EQ(w.panel->height(), 180);
    EXPECT_FALSE(findButton(w.panel->contentItem(), QStringLiteral("Generate Secure Link"))->isEnabled());
    w.controller.setSecretInput(QStringLiteral("hunter2"));
    EXPECT_EQ(w.controller.counterText(), QStringLiteral("7 / 1000"));
    w.press(QStringLiteral("Generate Secure Link"));
    ASSERT_TRUE(waitFor([&] { return w.controller.sharePhase() == QStringLiteral("showLink"); }));
    const std::string link = w.controller.shareText().toStdString();
    EXPECT_EQ(w.platform.pasteboard.string(), link);
    w.press(QStringLiteral("Copy Link"));
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
}

void key(QQuickWindow* window, int code) {
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QCoreApplication::sendEvent(window, &release);
}

TEST(PromptPanel, OnceFocusedTabWalksTheButtonsReturnPressesAndEscapeCloses) {
    PanelWorld w;
    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    // Not focusable while it appears; a click (here: the window manager's activation) focuses it.
    EXPECT_TRUE(w.panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    ASSERT_TRUE(waitFor([&] { return !w.panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus); }));
    w.panel->requestActivate();
    ASSERT_TRUE(waitFor([&] { return w.panel->isActive(); }));

    QStringList visited;
    for (int i = 0; i < 3; ++i) {
        key(w.panel, Qt::Key_Tab);
        QQuickItem* focused = w.panel->activeFocusItem();
        visited << (focused ? focused->property("text").toString() : QStringLiteral("<none>"));
    }
    EXPECT_TRUE(visited.contains(QStringLiteral("Proceed Anyway"))) << visited.join(',').toStdString();
    EXPECT_TRUE(visited.contains(QStringLiteral("Send Securely"))) << visited.join(',').toStdString();

    for (int i = 0; i < 6 && w.panel->activeFocusItem() &&
                    w.panel->activeFocusItem()->property("text").toString() != QStringLiteral("Proceed Anyway");
         ++i)
        key(w.panel, Qt::Key_Tab);
    key(w.panel, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !w.selections.empty(); }));
    EXPECT_EQ(w.selections.back(), UserAction::ignore());

    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    ASSERT_TRUE(waitFor([&] { return !w.panel->flags().testFlag(Qt::WindowDoesNotAcceptFocus); }));
    w.panel->requestActivate();
    ASSERT_TRUE(waitFor([&] { return w.panel->isActive(); }));
    key(w.panel, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return w.selections.size() == 2; }));
    EXPECT_EQ(w.selections.back(), UserAction::close());
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
}

TEST(PromptPanel, ANewPromptReplacesTheOneOnScreenWithoutTellingItsCaller) {
    PanelWorld w;
    w.dismissOnSelection = false;
    w.show(blockRemediate(KEY, {entity("API_KEY", KEY, 0)}));
    w.controller.showSecretShare(std::nullopt, true);
    ASSERT_TRUE(waitFor([&] { return w.controller.sharePhase() == QStringLiteral("enterSecret"); }));
    w.controller.close();
    ASSERT_TRUE(waitFor([&] { return !w.panel->isVisible(); }));
    EXPECT_TRUE(w.selections.empty());
}

void checkGolden(const QImage& actual, const QString& name) {
    shell_test::checkGolden(actual, QStringLiteral(FL_GOLDEN_DIR), name, 8, "scripts/update-prompt-goldens");
}

TEST(PromptGolden, EveryPageOfThePanel) {
    PanelWorld w;
    w.dismissOnSelection = false;
    struct Case {
        const char* name;
        std::optional<PolicyAction> action;
        std::string text;
        std::optional<std::string> group;
    };
    const std::vector<Case> cases = {
        {"prompt-block", PolicyAction::block, KEY, std::nullopt},
        {"prompt-send-securely", PolicyAction::blockRemediate, KEY, std::nullopt},
        {"prompt-secure-options", PolicyAction::blockRemediate, "my key is " + KEY, std::nullopt},
        {"prompt-terminal", PolicyAction::blockRemediate, "export KEY=" + KEY, std::string("terminal")},
        {"prompt-warn", PolicyAction::warn, KEY, std::nullopt},
        {"prompt-audit", PolicyAction::audit, KEY, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViolationContext ctx = blockRemediate(c.text, {entity("API_KEY", KEY, std::int64_t(c.text.size() - KEY.size()))});
        ctx.violatedPolicy->rule.action = *c.action;
        ctx.violatedPolicy->applicationgroup = c.group;
        ctx.terminalRewritable = true;
        w.show(ctx);
        checkGolden(shell_test::stableGrab(w.panel), QString::fromLatin1(c.name));
    }

    w.controller.showSecretShare(std::nullopt, true);
    ASSERT_TRUE(waitFor([&] { return w.panel->isActive() && w.panel->height() == 180; }));
    checkGolden(shell_test::stableGrab(w.panel), QStringLiteral("share-enter-secret"));
    w.controller.setSecretInput(QString(1001, QLatin1Char('x')));
    checkGolden(shell_test::stableGrab(w.panel), QStringLiteral("share-too-long"));
    w.backend.unreachable = true;
    w.controller.setSecretInput(QStringLiteral("hunter2"));
    w.controller.generateLink();
    ASSERT_TRUE(waitFor([&] { return w.controller.sharePhase() == QStringLiteral("error"); }));
    checkGolden(shell_test::stableGrab(w.panel), QStringLiteral("share-error"));
    w.controller.close();
}

}  // namespace
}  // namespace fl::shell_test

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    // A steady text cursor, so that pictures of a focused field do not depend on the moment.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
