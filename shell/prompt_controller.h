#pragma once

#include "agent/notification_scheduling.h"
#include "decision/prompt_presenter.h"
#include "interception/secret_share_presenter.h"
#include "ports/accessibility.h"
#include "ports/screens.h"
#include "ports/settings.h"
#include "ports/workspace.h"
#include "runtime/executor.h"
#include "secure_share/secure_secret_sharing.h"
#include "ui/prompt_tips.h"
#include "ui/prompt_view_model.h"
#include "ui/secret_share_view_model.h"

#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariantList>

#include <memory>
#include <optional>

namespace fl::shell {

// The violation prompt and the secure-link panel: one floating panel (PromptPanel.qml) that shows
// whichever was opened last. A prompt appears over the lower right corner of the window the user
// typed in without taking the focus from it; the standalone secure-link panel is opened by the
// user and takes the focus so that a secret can be pasted at once.
class PromptController : public QObject, public PromptPresenter, public SecretSharePresenter {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool takesFocus READ takesFocus NOTIFY changed)
    Q_PROPERTY(int panelX READ panelX NOTIFY changed)
    Q_PROPERTY(int panelY READ panelY NOTIFY changed)
    Q_PROPERTY(int panelHeight READ panelHeight NOTIFY changed)
    Q_PROPERTY(QString page READ page NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
    Q_PROPERTY(QString sharePhase READ sharePhase NOTIFY changed)
    Q_PROPERTY(QString shareText READ shareText NOTIFY changed)
    Q_PROPERTY(QString secretInput READ secretInput NOTIFY changed)
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    Q_PROPERTY(bool overLimit READ overLimit NOTIFY changed)
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY changed)
    Q_PROPERTY(bool standalone READ standalone NOTIFY changed)

public:
    struct Services {
        Executor& main;
        Accessibility& accessibility;
        Workspace& workspace;
        Screens& screens;
        Settings& settings;
        NotificationScheduling& notifications;
        SecureSecretSharing& sharing;
    };

    explicit PromptController(Executor& main);
    ~PromptController() override;

    // The product's parts exist only after the product was built with this presenter.
    void attach(Services services);

    static void setInstance(PromptController* instance) { instance_ = instance; }
    static PromptController* create(QQmlEngine*, QJSEngine* engine);

    void showPrompt(ViolationContext context, PromptSelection onSelection) override;
    bool raisePrompt() override;
    void closePrompt() override;
    void showSecretShare(std::optional<std::string> secret, bool standalone) override;

    bool shown() const { return shown_; }
    bool takesFocus() const { return takesFocus_; }
    int panelX() const { return panelX_; }
    int panelY() const { return panelY_; }
    int panelHeight() const { return panelHeight_; }
    QString page() const;
    QString title() const;
    QString message() const;
    QVariantList choices() const;
    QString sharePhase() const;
    QString shareText() const;
    QString secretInput() const;
    QString counterText() const;
    bool overLimit() const;
    bool canGenerate() const;
    bool standalone() const { return share() && share()->isStandalone(); }

    // The panel's window, so that a prompt is shown without taking the focus.
    Q_INVOKABLE void setWindow(QQuickWindow* window) { window_ = window; }
    Q_INVOKABLE void choose(int index);
    Q_INVOKABLE void close();
    // The program is ending: an open prompt is answered as its "Close" would (the held message
    // is not sent), the secure-link panel goes.
    void dismissForExit() { close(); }
    Q_INVOKABLE void setSecretInput(const QString& text);
    Q_INVOKABLE void submitSecret();
    Q_INVOKABLE void generateLink();
    Q_INVOKABLE void copyLink();

signals:
    void changed();

private:
    void openPrompt(ViolationContext context, PromptSelection onSelection);
    void openSecretShare(std::optional<std::string> secret, bool standalone);
    // Hides the panel on show (its caller is not told) and lets its models go after this turn.
    void release();
    void place(bool centred, double height);
    std::optional<Rect> typingWindowFrame();
    ui::SecretShareViewModel* share() const;
    ui::SecretShareViewModel::CreateSecret createSecret();

    static inline PromptController* instance_ = nullptr;
    Executor& main_;
    QQuickWindow* window_ = nullptr;
    std::optional<Services> s_;
    std::optional<ui::PromptTips> tips_;
    std::shared_ptr<ui::PromptViewModel> prompt_;
    std::shared_ptr<ui::SecretShareViewModel> standaloneShare_;
    std::uint64_t generation_ = 0;
    bool shown_ = false;
    bool takesFocus_ = false;
    int panelX_ = 0;
    int panelY_ = 0;
    int panelHeight_ = 150;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl::shell
