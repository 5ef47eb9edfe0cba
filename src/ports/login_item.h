#pragma once

#include "ports/port_error.h"

#include <optional>

namespace fl {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// Starting this application when the user logs in.
class LoginItem {
public:
    // Error code of a registration that finds the item already registered.
    static constexpr long long ALREADY_REGISTERED = 12;

    virtual ~LoginItem() = default;

    virtual std::optional<PortError> registerApp() = 0;
    virtual std::optional<PortError> unregisterApp() = 0;
    virtual LoginItemStatus status() = 0;
};

}  // namespace fl
