#pragma once

#include "ports/port_error.h"
#include "ports/subscription.h"

#include <functional>
#include <string>

namespace fl {

// The application's own software-update mechanism.
class Updater {
public:
    virtual ~Updater() = default;

    virtual void startUpdater() = 0;
    // Current value first, then every change, on the main executor.
    [[nodiscard]] virtual Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) = 0;
    // A check the user asked for.
    virtual void checkForUpdates() = 0;
    // Runs on the main executor when an update was abandoned.
    virtual void setAbortHandler(std::function<void(const PortError&)> onAbort) = 0;
    // The domain of the updater's own errors (others come from the system).
    virtual std::string errorDomain() = 0;
    // The settings and information key that switches automatic checks on or off.
    virtual std::string automaticChecksKey() = 0;
};

}  // namespace fl
