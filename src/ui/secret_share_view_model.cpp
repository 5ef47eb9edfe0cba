/*
 * Makes a one-time link for a secret, either inside a prompt or standalone. generateLink picks the
 * typed text or the handed-in secret, cancels any earlier request and starts a coroutine tagged
 * with a new generation. finished accepts only the latest generation: standalone it shows the
 * link, otherwise it hands a send action to onComplete.
 */
#include "ui/secret_share_view_model.h"

#include "detection/text_measure.h"

#include <exception>

namespace fl::ui {

SecretShareViewModel::SecretShareViewModel(Executor& main, CreateSecret createSecret, Options options)
    : main_(main),
      createSecret_(std::move(createSecret)),
      secretString_(std::move(options.secret)),
      redact_(options.isStandalone ? false : options.redact),
      isStandalone_(options.isStandalone) {
    // Inside a prompt the secret is always handed in; standalone, a handed-in secret starts at once.
    phase_.kind = (!isStandalone_ || secretString_) ? PhaseKind::loading : PhaseKind::enterSecret;
    secretInput_ = secretString_.value_or(std::string());
    characterCount_ = graphemeCount(secretInput_);
}

SecretShareViewModel::~SecretShareViewModel() { cancel(); }

void SecretShareViewModel::setSecretInput(std::string text) {
    if (text == secretInput_) return;
    secretInput_ = std::move(text);
    characterCount_ = graphemeCount(secretInput_);
    if (onChange_) onChange_();
}

std::string SecretShareViewModel::counterText() const {
    std::string text = std::to_string(characterCount_) + " / " + std::to_string(maxCharacterLimit);
    if (isOverLimit()) text += " too long";
    return text;
}

void SecretShareViewModel::generateLink() {
    // Over the limit nothing is sent, and nothing changes on the page.
    if (isOverLimit()) return;
    std::optional<std::string> content;
    // Blank input falls back to the handed-in secret; a missing or empty secret ends in the error
    // phase.
    if (!isBlankText(secretInput_)) {
        content = secretInput_;  // sent as typed: surrounding blanks are part of the secret
    } else {
        content = secretString_;
    }
    if (!content || content->empty()) {
        cancel();
        setPhase({PhaseKind::error, "No secret content provided."});
        return;
    }
    // Cancelling first bumps the generation, so finished drops a result from an earlier request.
    cancel();
    setPhase({PhaseKind::loading, {}});
    const std::uint64_t generation = ++generation_;
    linkTask_ = spawn(main_, generate(alive_, this, generation, createSecret_(std::move(*content))));
}

Task<void> SecretShareViewModel::generate(std::weak_ptr<bool> alive, SecretShareViewModel* self,
                                          std::uint64_t generation, Task<std::string> link) {
    std::optional<std::string> value;
    std::string error;
    try {
        value = co_await std::move(link);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    // The weak pointer is checked before self is touched; after destruction, alive_ is gone and
    // the result is dropped.
    if (!alive.lock()) co_return;
    self->finished(generation, std::move(value), std::move(error));
}

void SecretShareViewModel::finished(std::uint64_t generation, std::optional<std::string> link, std::string error) {
    // A cancelled or replaced generation changes nothing.
    if (generation != generation_ || !linkTask_) return;
    linkTask_.reset();
    if (!link) {
        setPhase({PhaseKind::error, std::move(error)});
        return;
    }
    if (isStandalone_) {
        setPhase({PhaseKind::showLink, std::move(*link)});
        return;
    }
    // The prompt's owner closes the prompt; the page keeps its spinner until then.
    if (onComplete_) onComplete_(linkAction(std::move(*link)));
}

void SecretShareViewModel::submit() {
    // Blank input is refused here, although generateLink alone would fall back to the handed-in
    // secret.
    if (isBlankText(secretInput_)) return;
    generateLink();
}

void SecretShareViewModel::copyLink() {
    // Copying works only once a link is shown, and only standalone reaches that phase.
    if (phase_.kind != PhaseKind::showLink) return;
    if (onComplete_) onComplete_(linkAction(phase_.text));
}

void SecretShareViewModel::dismiss() {
    cancel();
    if (onDismiss_) onDismiss_();
}

void SecretShareViewModel::cancel() {
    if (linkTask_) linkTask_->cancel();
    linkTask_.reset();
    // The generation is bumped even when there is no task, so any completion still in flight is
    // ignored.
    ++generation_;
}

void SecretShareViewModel::setPhase(Phase phase) {
    phase_ = std::move(phase);
    if (onChange_) onChange_();
}

UserAction SecretShareViewModel::linkAction(std::string link) const {
    return redact_ ? UserAction::sendSecureLinkAndRedact(std::move(link)) : UserAction::sendSecureLink(std::move(link));
}

}  // namespace fl::ui
