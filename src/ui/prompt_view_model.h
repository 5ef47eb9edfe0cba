#pragma once

#include "decision/user_action.h"
#include "decision/violation_context.h"
#include "runtime/executor.h"
#include "ui/secret_share_view_model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fl::ui {

// Which secure options fit the detected secret (decided once per prompt).
DetectedSecretPhase detectedSecretPhaseFor(const ViolationContext& context);
// The text handed to the secure-link page: the single secret, else every secret in text order,
// one per line, as "LABEL_n: text".
std::string secretStringFor(const ViolationContext& context);

// One control of the warning page. Items with `inMenu` sit in the "Secure options" menu.
struct PromptChoice {
    std::string title;
    UserAction action;
    bool prominent = false;
    bool fullWidth = false;
    bool inMenu = false;
    bool operator==(const PromptChoice&) const = default;
};

// The warning page: title, message and choices for the violated rule and the detected secret.
class SecurityPromptViewModel {
public:
    SecurityPromptViewModel(const ViolationContext& context, DetectedSecretPhase phase);

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    // Left to right.
    const std::vector<PromptChoice>& choices() const { return choices_; }

private:
    std::string title_;
    std::string message_;
    std::vector<PromptChoice> choices_;
};

// One violation prompt: the warning page, then possibly the secure-link page. Main executor only;
// `onChange` runs after every change.
class PromptViewModel {
public:
    struct Sharing {
        Executor& main;
        SecretShareViewModel::CreateSecret createSecret;
    };

    PromptViewModel(ViolationContext context, Sharing sharing, std::function<void(const UserAction&)> onSelection);
    PromptViewModel(const PromptViewModel&) = delete;
    PromptViewModel& operator=(const PromptViewModel&) = delete;

    void setOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }
    void setOnSelection(std::function<void(const UserAction&)> fn) { onSelection_ = std::move(fn); }

    Phase phase() const { return phase_; }
    const ViolationContext& violationContext() const { return context_; }
    DetectedSecretPhase detectedSecretPhase() const { return detectedSecretPhase_; }
    const std::string& secretString() const { return secretString_; }
    bool shouldRedact() const { return shouldRedact_; }
    const SecurityPromptViewModel& securityPrompt() const { return securityPrompt_; }
    // The secure-link page, once the user chose a secure option.
    SecretShareViewModel* secretShare() { return secretShare_.get(); }

    // A choice on the warning page: a secure option opens the secure-link page, anything else
    // goes to the caller.
    void choose(const UserAction& action);
    // The panel's close button.
    void close();

private:
    void openSecretShare(bool redact);

    ViolationContext context_;
    Sharing sharing_;
    std::function<void(const UserAction&)> onSelection_;
    Phase phase_ = Phase::prompt;
    DetectedSecretPhase detectedSecretPhase_;
    std::string secretString_;
    bool shouldRedact_ = false;
    SecurityPromptViewModel securityPrompt_;
    std::unique_ptr<SecretShareViewModel> secretShare_;
    std::function<void()> onChange_;
};

}  // namespace fl::ui
