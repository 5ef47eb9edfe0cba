#pragma once

#include "interception/secret_share_presenter.h"
#include "ports/workspace.h"

namespace fl {

// What Control+Option+Command+G does anywhere on the desktop: bring us to the front and open
// an empty, standalone secure-link panel. Main thread only.
class GlobalShortcutManager {
public:
    GlobalShortcutManager(Workspace& workspace, SecretSharePresenter& presenter);

    void performShortcutAction();

private:
    Workspace& workspace_;
    SecretSharePresenter& presenter_;
};

}  // namespace fl
