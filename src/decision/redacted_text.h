#pragma once

#include "decision/violation_context.h"
#include "detection/entity.h"
#include "incidents/incident.h"

#include <optional>
#include <string>
#include <vector>

namespace fl {

// `text` with every entity's UTF-16 range [start, end) replaced by a marker:
// " [REDACTED_LABEL]" without a link; " [link]" with a link and one entity; with a link and more
// entities " [REDACTED_LABEL_n] " (n: the entity's position by start) followed, after the text,
// by a line naming the count and the link. Ranges that do not fit the text are left alone.
std::string buildRedactedText(const std::string& text, const std::vector<Entity>& entities,
                              const std::optional<std::string>& link);

// The incident for a decision on `context`: a time-ordered id, the violated rule, the app, the
// distinct entity labels as metadata and the hash of the scanned text (never the text).
Incident makeIncident(const ViolationContext& context, IncidentAction action, WallTime now);

}  // namespace fl
