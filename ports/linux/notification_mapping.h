#pragma once

#include "ports/notification_center.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fl::linux_port {

// The freedesktop action list for a category: "default" (a click on the body) first, then the
// category's buttons in order, as identifier/title pairs.
std::vector<std::string> freedesktopActions(const std::vector<NotificationCategorySpec>& categories,
                                            const std::string& categoryIdentifier);

// The freedesktop urgency byte for an interruption level (0 low, 1 normal, 2 critical).
std::uint8_t urgencyFor(NotificationInterruptionLevel level);

// Whether a GetCapabilities answer lets notifications carry buttons.
bool hasActionsCapability(const std::vector<std::string>& capabilities);

// The response for an ActionInvoked key: "default" is the body click.
std::string responseActionFor(const std::string& actionKey);

}  // namespace fl::linux_port
