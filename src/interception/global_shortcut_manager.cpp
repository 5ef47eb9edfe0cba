#include "interception/global_shortcut_manager.h"

namespace fl {

GlobalShortcutManager::GlobalShortcutManager(Workspace& workspace, SecretSharePresenter& presenter)
    : workspace_(workspace), presenter_(presenter) {}

void GlobalShortcutManager::performShortcutAction() {
    // Activate first so the panel opens in front of the app the user was typing in.
    workspace_.activateSelf(true);
    presenter_.showSecretShare(std::nullopt, true);
}

}  // namespace fl
