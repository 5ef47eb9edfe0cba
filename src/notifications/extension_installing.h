#pragma once

namespace fl {

// The browser-extension install flow, as the notification's "Install now" starts it.
class ExtensionInstalling {
public:
    virtual ~ExtensionInstalling() = default;
    virtual void installExtension() = 0;
};

}  // namespace fl
