/*
 * Declares the notification categories, their identifier strings, the sound choice and the
 * interface the agent posts user notifications through.
 */
#pragma once

#include "runtime/task.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace fl {

// Explicit values 0 to 3 on a byte; any other value cast in reaches the default fallback of the
// identifier function.
enum class NotificationCategory : std::uint8_t {
    defaultCategory = 0,
    privacyPermission = 1,
    modelUpdate = 2,
    installBrowserExtension = 3
};

// "DEFAULT_CATEGORY", "PRIVACY_PERMISSION_CATEGORY", ...
std::string_view notificationCategoryIdentifier(NotificationCategory category);

enum class NotificationSound { defaultSound };

// Posting a user notification; failures are printed by the service, never returned.
class NotificationScheduling {
public:
    virtual ~NotificationScheduling() = default;
    virtual Task<void> scheduleNotification(std::string title, std::string body, NotificationSound sound,
                                            NotificationCategory category, bool timeSensitive,
                                            std::string identifier) = 0;
};

}  // namespace fl
