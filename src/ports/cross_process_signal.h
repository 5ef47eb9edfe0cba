#pragma once

#include "ports/subscription.h"

#include <functional>
#include <string>

namespace fl {

// Named, payload-free signals between processes of the same user.
class CrossProcessSignal {
public:
    virtual ~CrossProcessSignal() = default;

    virtual void post(const std::string& name) = 0;
    // `onSignal` runs on the main executor for every post by any process, this one included.
    [[nodiscard]] virtual Subscription observe(const std::string& name, std::function<void()> onSignal) = 0;
};

}  // namespace fl
