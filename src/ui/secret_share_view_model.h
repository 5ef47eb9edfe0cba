#pragma once

#include "decision/user_action.h"
#include "runtime/async.h"
#include "runtime/executor.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fl::ui {

// The secure-link page: turns one secret into a one-time link, inside a prompt (the link goes
// back to the prompt's caller) or standalone (the link is shown, and is already on the
// clipboard). Main executor only; `onChange` runs after every change.
class SecretShareViewModel {
public:
    static constexpr std::size_t maxCharacterLimit = 1000;

    enum class PhaseKind { showLink, error, loading, enterSecret };
    struct Phase {
        PhaseKind kind = PhaseKind::enterSecret;
        std::string text;  // the link (showLink) or the message (error)
        bool operator==(const Phase&) const = default;
    };

    // Makes the link (the sharing service's createSecret).
    using CreateSecret = std::function<Task<std::string>(std::string secret)>;

    struct Options {
        std::optional<std::string> secret;  // handed in: pre-fills the field and is the fallback
        bool redact = false;
        bool isStandalone = false;
    };

    SecretShareViewModel(Executor& main, CreateSecret createSecret, Options options);
    // Cancels a running generation: a link that arrives later is dropped and nothing is reported.
    ~SecretShareViewModel();
    SecretShareViewModel(const SecretShareViewModel&) = delete;
    SecretShareViewModel& operator=(const SecretShareViewModel&) = delete;

    void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }
    void setOnComplete(std::function<void(const UserAction&)> fn) { onComplete_ = std::move(fn); }
    void setOnDismiss(std::function<void()> fn) { onDismiss_ = std::move(fn); }

    const Phase& phase() const { return phase_; }
    const std::string& secretInput() const { return secretInput_; }
    const std::optional<std::string>& secretString() const { return secretString_; }
    bool redact() const { return redact_; }
    bool isStandalone() const { return isStandalone_; }

    void setSecretInput(std::string text);
    // User-perceived characters of the field.
    std::size_t characterCount() const { return characterCount_; }
    bool isOverLimit() const { return characterCount_ > maxCharacterLimit; }
    // "12 / 1000", and " too long" over the limit.
    std::string counterText() const;
    // Whether "Generate Secure Link" is enabled.
    bool canGenerate() const { return !secretInput_.empty() && !isOverLimit(); }

    void generateLink();
    // Return pressed in the field: generates when the field holds more than blanks.
    void submit();
    // "Copy Link" on the link page.
    void copyLink();
    // The standalone panel's close button; drops a generation in progress.
    void dismiss();
    // The page goes away: a running generation is dropped.
    void cancel();

private:
    static Task<void> generate(std::weak_ptr<bool> alive, SecretShareViewModel* self, std::uint64_t generation,
                               Task<std::string> link);
    void finished(std::uint64_t generation, std::optional<std::string> link, std::string error);
    void setPhase(Phase phase);
    UserAction linkAction(std::string link) const;

    Executor& main_;
    CreateSecret createSecret_;
    Phase phase_;
    std::string secretInput_;
    std::size_t characterCount_ = 0;
    std::optional<std::string> secretString_;
    bool redact_ = false;
    bool isStandalone_ = false;
    std::optional<TaskHandle<void>> linkTask_;
    std::uint64_t generation_ = 0;
    std::function<void()> onChange_;
    std::function<void(const UserAction&)> onComplete_;
    std::function<void()> onDismiss_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl::ui
