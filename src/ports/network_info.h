#pragma once

#include "ports/subscription.h"

#include <functional>
#include <optional>
#include <string>

namespace fl {

struct NetworkPath {
    bool satisfied = false;  // some route to the internet exists
    bool usesWifi = false;
    bool usesWiredEthernet = false;
    bool usesCellular = false;
    friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;

    // Reports the current path soon after subscribing and then every change, on any thread.
    [[nodiscard]] virtual Subscription monitorPath(std::function<void(const NetworkPath&)> onUpdate) = 0;
    // The name of the Wi-Fi network in use; nothing when there is none or it is hidden.
    virtual std::optional<std::string> currentWifiName() = 0;
};

}  // namespace fl
