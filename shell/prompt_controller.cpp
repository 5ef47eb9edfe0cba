/*
 * Drives the single floating panel for QML. Requests from other threads are posted to the main
 * executor, which opens either a violation prompt or a standalone secure-link view model, places
 * the panel and exposes the model's state as properties refreshed by one changed signal. A
 * generation counter, bumped on every open and release, turns callbacks from a replaced or
 * released model into no-ops. The shared alive_ flag lets posted work be dropped once the
 * controller is gone.
 */
#include "prompt_controller.h"

#include "ports/ax_names.h"
#include "runtime/uuid.h"
#include "ui/panel_placement.h"
#include "ui/prompt_placement.h"

#include <QCursor>

namespace fl::shell {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr double STANDALONE_HEIGHT = 180;

}  // namespace

PromptController::PromptController(Executor& main) : main_(main) {}

PromptController::~PromptController() {
    // Clearing the pointer keeps instance_ from ever pointing at a destroyed controller.
    if (instance_ == this) instance_ = nullptr;
}

PromptController* PromptController::create(QQmlEngine*, QJSEngine* engine) {
    Q_ASSERT(instance_);
    // Every engine gets the same controller; C++ ownership keeps the QML engine from deleting an
    // object it did not create.
    engine->setObjectOwnership(instance_, QJSEngine::CppOwnership);
    return instance_;
}

void PromptController::attach(Services services) {
    // Until attach runs, s_ is empty: openPrompt answers at once with close, and openSecretShare
    // does nothing. The tips get a generator of random UUID strings.
    s_.emplace(services);
    tips_.emplace(services.settings, services.notifications, services.main,
                  [] { return Uuid::random().toString(); });
}

ui::SecretShareViewModel::CreateSecret PromptController::createSecret() {
    SecureSecretSharing& sharing = s_->sharing;
    // The lambda captures the sharing service by reference, not the optional that holds it.
    return [&sharing](std::string secret) { return sharing.createSecret(std::move(secret)); };
}

void PromptController::showPrompt(ViolationContext context, PromptSelection onSelection) {
    std::weak_ptr<bool> alive = alive_;
    // Context and callback are moved into a shared pair; the posted task captures only the pointer
    // and moves them out once, when it runs.
    auto shared = std::make_shared<std::pair<ViolationContext, PromptSelection>>(std::move(context), std::move(onSelection));
    main_.post([this, alive, shared] {
        // Once the controller is destroyed, its alive_ goes with it, lock() comes back empty and
        // the task does nothing instead of using a dead this.
        if (alive.lock()) openPrompt(std::move(shared->first), std::move(shared->second));
    });
}

bool PromptController::raisePrompt() {
    // Also false when only the standalone secure-link panel is open, since prompt_ is then null.
    if (!shown_ || !prompt_) return false;
    // Forward, still without taking the focus: the window manager keeps the keyboard where it is.
    if (window_) window_->raise();
    return true;
}

void PromptController::closePrompt() {
    if (prompt_) release();
}

void PromptController::showSecretShare(std::optional<std::string> secret, bool standalone) {
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive, secret = std::move(secret), standalone]() mutable {
        if (alive.lock()) openSecretShare(std::move(secret), standalone);
    });
}

void PromptController::openPrompt(ViolationContext context, PromptSelection onSelection) {
    if (!s_) {
        // Not attached: nothing can be shown, so the submission is not sent.
        if (onSelection) onSelection(UserAction::close(), [] {});
        return;
    }
    // Releasing first cancels the previous model, and the new generation makes its pending
    // callbacks fail their checks.
    release();
    const std::uint64_t generation = ++generation_;
    auto selection = std::make_shared<PromptSelection>(std::move(onSelection));
    prompt_ = std::make_shared<ui::PromptViewModel>(
        std::move(context), ui::PromptViewModel::Sharing{main_, createSecret()},
        [this, generation, selection](const UserAction& action) {
            // Actions from an older prompt, or with no selection callback, are ignored.
            if (generation != generation_ || !*selection) return;
            bool dismissed = false;
            (*selection)(action, [this, generation, &dismissed] {
                if (dismissed || generation != generation_) return;
                dismissed = true;
                release();
            });
            // Tips follow only when the selection dismissed the prompt before it returned.
            if (dismissed && tips_) tips_->afterDismiss(action);
        });
    prompt_->setOnChange([this, generation] {
        if (generation == generation_) emit changed();
    });
    takesFocus_ = false;
    // The user keeps typing where they were: the window manager is told not to focus the panel.
    if (window_) {
        window_->setProperty("_q_showWithoutActivating", true);
        window_->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    }
    // The prompt is placed by the window the user typed in, not centred, at the prompt's own
    // height.
    place(false, ui::PROMPT_PANEL_SIZE.height);
    shown_ = true;
    emit changed();
}

void PromptController::openSecretShare(std::optional<std::string> secret, bool standalone) {
    if (!s_) return;
    release();
    const std::uint64_t generation = ++generation_;
    standaloneShare_ = std::make_shared<ui::SecretShareViewModel>(
        main_, createSecret(), ui::SecretShareViewModel::Options{std::move(secret), false, standalone});
    auto closeThis = [this, generation] {
        // Completion and dismissal both close the panel, but only while this model is still the
        // current one.
        if (generation == generation_) release();
    };
    standaloneShare_->setOnComplete([closeThis](const UserAction&) { closeThis(); });
    standaloneShare_->setOnDismiss(closeThis);
    standaloneShare_->setOnChange([this, generation] {
        if (generation == generation_) emit changed();
    });
    takesFocus_ = true;
    place(true, STANDALONE_HEIGHT);
    shown_ = true;
    // A model that starts in the loading phase is asked for its link at once, after the panel is
    // placed and marked shown.
    if (standaloneShare_->phase().kind == ui::SecretShareViewModel::PhaseKind::loading) standaloneShare_->generateLink();
    // These window settings are cleared because an earlier prompt may have set them to keep the
    // focus away.
    if (window_) {
        window_->setProperty("_q_showWithoutActivating", false);
        window_->setFlag(Qt::WindowDoesNotAcceptFocus, false);
    }
    emit changed();
    // Opened by the user to paste a secret: the panel takes the focus.
    if (window_) {
        window_->raise();
        window_->requestActivate();
    }
}

void PromptController::release() {
    // The generation is bumped first, so callbacks from the models being let go, including one
    // that is calling release right now, are ignored from here on.
    ++generation_;
    // The models may be the ones calling: they go once this turn is over.
    auto prompt = std::move(prompt_);
    auto share = std::move(standaloneShare_);
    if (prompt && prompt->secretShare()) prompt->secretShare()->cancel();
    if (share) share->cancel();
    // The empty posted task holds the last references, so the models are destroyed on a later
    // executor turn rather than beneath one of their own callbacks.
    if (prompt || share) main_.post([prompt, share] {});
    // changed is emitted only when the visibility actually flips.
    if (shown_) {
        shown_ = false;
        emit changed();
    }
}

std::optional<Rect> PromptController::typingWindowFrame() {
    // The frontmost application's focused window is tried first, then the window of the field
    // recorded in the violation; s_ must already be attached.
    Accessibility& ax = s_->accessibility;
    if (auto app = s_->workspace.frontmostApplication()) {
        if (auto window = ax.elementAttribute(ax.createApplication(app->pid), ax::FOCUSED_WINDOW))
            if (auto frame = ax.frame(*window)) return frame;
    }
    if (prompt_ && prompt_->violationContext().focusedElement) {
        if (auto window = ax.elementAttribute(*prompt_->violationContext().focusedElement, ax::WINDOW))
            if (auto frame = ax.frame(*window)) return frame;
    }
    return std::nullopt;
}

void PromptController::place(bool centred, double height) {
    panelHeight_ = static_cast<int>(height);
    const Size panel{ui::PROMPT_PANEL_SIZE.width, height};
    // A centred panel skips the window lookup, so its anchor is the pointer; a window spanning x
    // 100 to 900 gives an anchor x of 500.
    const std::optional<Rect> window = centred ? std::nullopt : typingWindowFrame();
    const QPoint pointer = QCursor::pos();
    const Point anchor = window ? Point{window->midX(), window->midY()}
                                : Point{double(pointer.x()), double(pointer.y())};
    const auto screen = ui::screenAt(s_->screens.screens(), anchor);
    // With no screen under the anchor, the work area is just the panel's own size at the origin.
    const Rect work = screen ? screen->visibleFrame : Rect{{0, 0}, {panel.width, panel.height}};
    std::optional<Rect> field;
    // The field's frame is looked up only when the typing window is known.
    if (window && prompt_ && prompt_->violationContext().focusedElement)
        field = s_->accessibility.frame(*prompt_->violationContext().focusedElement);
    const Point origin = ui::promptOrigin(work, window, panel, field);
    panelX_ = static_cast<int>(origin.x);
    panelY_ = static_cast<int>(origin.y);
}

ui::SecretShareViewModel* PromptController::share() const {
    // The standalone panel comes first; a prompt's embedded share counts only while the prompt is
    // in its secretShare phase.
    if (standaloneShare_) return standaloneShare_.get();
    if (prompt_ && prompt_->phase() == Phase::secretShare) return prompt_->secretShare();
    return nullptr;
}

QString PromptController::page() const {
    // The page is empty when nothing is open; "share" covers both the standalone panel and a
    // prompt showing its embedded share.
    if (!prompt_ && !standaloneShare_) return {};
    return share() ? QStringLiteral("share") : QStringLiteral("prompt");
}

QString PromptController::title() const { return prompt_ ? q(prompt_->securityPrompt().title()) : QString(); }
QString PromptController::message() const { return prompt_ ? q(prompt_->securityPrompt().message()) : QString(); }

QVariantList PromptController::choices() const {
    QVariantList out;
    if (!prompt_) return out;
    const auto& choices = prompt_->securityPrompt().choices();
    // Each entry carries its position, which QML hands back to choose.
    for (std::size_t i = 0; i < choices.size(); ++i) {
        out.append(QVariantMap{{"title", q(choices[i].title)},
                               {"index", static_cast<int>(i)},
                               {"prominent", choices[i].prominent},
                               {"fullWidth", choices[i].fullWidth},
                               {"inMenu", choices[i].inMenu}});
    }
    return out;
}

QString PromptController::sharePhase() const {
    auto* s = share();
    if (!s) return {};
    switch (s->phase().kind) {
        case ui::SecretShareViewModel::PhaseKind::showLink: return QStringLiteral("showLink");
        case ui::SecretShareViewModel::PhaseKind::error: return QStringLiteral("error");
        case ui::SecretShareViewModel::PhaseKind::loading: return QStringLiteral("loading");
        case ui::SecretShareViewModel::PhaseKind::enterSecret: return QStringLiteral("enterSecret");
    }
    // Reached only for a kind not listed above, which gives an empty phase.
    return {};
}

QString PromptController::shareText() const { return share() ? q(share()->phase().text) : QString(); }
QString PromptController::secretInput() const { return share() ? q(share()->secretInput()) : QString(); }
QString PromptController::counterText() const { return share() ? q(share()->counterText()) : QString(); }
bool PromptController::overLimit() const { return share() && share()->isOverLimit(); }
bool PromptController::canGenerate() const { return share() && share()->canGenerate(); }

void PromptController::choose(int index) {
    if (!prompt_) return;
    const auto& choices = prompt_->securityPrompt().choices();
    // An index out of range, from a stale QML list, is ignored.
    if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) return;
    auto keep = prompt_;  // the caller may close the prompt from inside
    keep->choose(choices[static_cast<std::size_t>(index)].action);
}

void PromptController::close() {
    // A prompt is closed through its model so that its caller hears the close; otherwise the
    // standalone panel is dismissed.
    if (prompt_) {
        auto keep = prompt_;
        keep->close();
    } else if (standaloneShare_) {
        auto keep = standaloneShare_;
        keep->dismiss();
    }
}

void PromptController::setSecretInput(const QString& text) {
    // These share actions do nothing when no share view is showing.
    if (auto* s = share()) s->setSecretInput(text.toStdString());
}

void PromptController::submitSecret() {
    if (auto* s = share()) s->submit();
}

void PromptController::generateLink() {
    if (auto* s = share()) s->generateLink();
}

void PromptController::copyLink() {
    if (auto* s = share()) s->copyLink();
}

}  // namespace fl::shell
