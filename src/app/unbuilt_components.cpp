/*
 * Both presenters discard their arguments and only print a fixed console line, so the prompt's
 * selection callback is never invoked.
 */
#include "app/unbuilt_components.h"

namespace fl {

void UnbuiltPromptPresenter::showPrompt(ViolationContext, PromptSelection) {
    console_.print("[App] The prompt window is not built yet: the submission stays held back.");
}

void UnbuiltSecretSharePresenter::showSecretShare(std::optional<std::string>, bool) {
    console_.print("[App] The secure-link window is not built yet.");
}

}  // namespace fl
