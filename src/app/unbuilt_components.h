#pragma once

// Stand-ins for the collaborators whose real classes do not exist yet (the prompt and secure-link
// windows). Each says so on the console the first time it matters; none of them pretends to
// protect anything. The composition root replaces them one by one as the real classes land.

#include "decision/prompt_presenter.h"
#include "interception/secret_share_presenter.h"
#include "runtime/console.h"

namespace fl {

// No prompt window exists yet: a submission with a finding stays held back (nothing is sent),
// and the console says why.
class UnbuiltPromptPresenter : public PromptPresenter {
public:
    explicit UnbuiltPromptPresenter(Console& console) : console_(console) {}
    void showPrompt(ViolationContext context, PromptSelection onSelection) override;

private:
    Console& console_;
};

class UnbuiltSecretSharePresenter : public SecretSharePresenter {
public:
    explicit UnbuiltSecretSharePresenter(Console& console) : console_(console) {}
    void showSecretShare(std::optional<std::string> secret, bool standalone) override;

private:
    Console& console_;
};

}  // namespace fl
