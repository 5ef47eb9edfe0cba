#pragma once

#include "ports/process_launcher.h"
#include "ports/subscription.h"

#include <functional>

namespace fl {

// Signals sent to this process, turned into callbacks on the main executor. While watched, the
// signal no longer has its default effect (it does not end the process).
class SignalWatcher {
public:
    virtual ~SignalWatcher() = default;
    [[nodiscard]] virtual Subscription watch(ProcessSignal signal, std::function<void()> onSignal) = 0;
};

}  // namespace fl
