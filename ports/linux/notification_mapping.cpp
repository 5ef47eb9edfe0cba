/*
 * Pure conversions between the port's notification types and the values the freedesktop
 * notification protocol uses, with no state kept between calls.
 */
#include "notification_mapping.h"

#include <algorithm>

namespace fl::linux_port {

std::vector<std::string> freedesktopActions(const std::vector<NotificationCategorySpec>& categories,
                                            const std::string& categoryIdentifier) {
    // The body-click action comes first and has an empty title.
    std::vector<std::string> out{"default", ""};
    for (const auto& c : categories) {
        if (c.identifier != categoryIdentifier) continue;
        for (const auto& a : c.actions) {
            out.push_back(a.identifier);
            out.push_back(a.title);
        }
        // Only the first category with a matching identifier is used. An unknown identifier yields
        // just the default pair.
        break;
    }
    return out;
}

std::uint8_t urgencyFor(NotificationInterruptionLevel level) {
    switch (level) {
        case NotificationInterruptionLevel::passive: return 0;
        case NotificationInterruptionLevel::active: return 1;
        case NotificationInterruptionLevel::timeSensitive:
        case NotificationInterruptionLevel::critical: return 2;
    }
    // Reached only for a value outside the listed enumerators; it maps to normal urgency.
    return 1;
}

bool hasActionsCapability(const std::vector<std::string>& capabilities) {
    return std::find(capabilities.begin(), capabilities.end(), "actions") != capabilities.end();
}

std::string responseActionFor(const std::string& actionKey) {
    if (actionKey == "default") return NotificationResponse::DEFAULT_ACTION;
    return actionKey;
}

}  // namespace fl::linux_port
