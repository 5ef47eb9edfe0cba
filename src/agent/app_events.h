#pragma once

#include "ports/subscription.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace fl {

// In-process notification names.
inline constexpr std::string_view TOKEN_RECEIVED_EVENT = "ferrowTokenReceived";
inline constexpr std::string_view APPLY_PENDING_MODEL_UPDATE_EVENT = "applyPendingModelUpdate";
inline constexpr std::string_view SNOOZE_PENDING_MODEL_UPDATE_EVENT = "snoozePendingModelUpdate";

// Named events posted and observed inside the process, with an optional user-info object.
// Observers run synchronously in `post`, on the poster's thread (always the main thread here).
class AppEvents {
public:
    using Handler = std::function<void(const nlohmann::json& userInfo)>;
    virtual ~AppEvents() = default;
    virtual void post(std::string_view name, const nlohmann::json& userInfo = nlohmann::json::object()) = 0;
    [[nodiscard]] virtual Subscription subscribe(std::string_view name, Handler handler) = 0;
};

}  // namespace fl
