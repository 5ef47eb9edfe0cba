#pragma once

#include "incidents/incident.h"
#include "runtime/task.h"

namespace fl {

// Where a freshly recorded incident goes: shown in the recent list and uploaded at once, or kept
// for the next background upload.
class NewIncidentProcessing {
public:
    virtual ~NewIncidentProcessing() = default;
    virtual Task<void> processNewIncident(Incident incident) = 0;
};

}  // namespace fl
