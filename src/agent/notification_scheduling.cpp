/*
 * Gives each NotificationCategory its upper-case identifier string.
 */
#include "agent/notification_scheduling.h"

namespace fl {

std::string_view notificationCategoryIdentifier(NotificationCategory category) {
    switch (category) {
        case NotificationCategory::defaultCategory: return "DEFAULT_CATEGORY";
        case NotificationCategory::privacyPermission: return "PRIVACY_PERMISSION_CATEGORY";
        case NotificationCategory::modelUpdate: return "MODEL_UPDATE_CATEGORY";
        case NotificationCategory::installBrowserExtension: return "INSTALL_BROWSER_EXTENSION_CATEGORY";
    }
    // An out-of-range value, such as a byte cast in, falls back to the default category's
    // identifier.
    return "DEFAULT_CATEGORY";
}

}  // namespace fl
