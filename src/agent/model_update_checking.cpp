/*
 * Maps each ModelUpdateStatus to its fixed upper-case raw value.
 */
#include "agent/model_update_checking.h"

namespace fl {

std::string_view modelUpdateStatusRawValue(ModelUpdateStatus status) {
    switch (status) {
        case ModelUpdateStatus::upToDate: return "UP_TO_DATE";
        case ModelUpdateStatus::updateAvailable: return "UPDATE_AVAILABLE";
        case ModelUpdateStatus::downloading: return "DOWNLOADING";
        case ModelUpdateStatus::failed: return "FAILED";
        case ModelUpdateStatus::incompatible: return "INCOMPATIBLE";
        case ModelUpdateStatus::aheadOfChannel: return "AHEAD_OF_CHANNEL";
        case ModelUpdateStatus::unknown: return "UNKNOWN";
        case ModelUpdateStatus::recovering: return "RECOVERING";
    }
    // A value outside the enumeration gets the same string as unknown, so a reader never receives
    // an empty or unexpected value.
    return "UNKNOWN";
}

}  // namespace fl
