/*
 * Chooses the most severe of several violations by folding them in order through keepMostSevere,
 * which compares their actions' ranks.
 */
#include "policy/policy_severity.h"

namespace fl {

void keepMostSevere(std::optional<PolicyViolation>& kept, const std::optional<PolicyViolation>& candidate) {
    if (!candidate) return;
    if (!kept || severityRank(candidate->rule.action) > severityRank(kept->rule.action)) {
        kept = candidate;
    }
}

std::optional<PolicyViolation> mostSevereViolation(std::span<const std::optional<PolicyViolation>> found) {
    std::optional<PolicyViolation> kept;
    // Empty entries are skipped; a span with none gives nothing.
    for (const auto& candidate : found) keepMostSevere(kept, candidate);
    return kept;
}

}  // namespace fl
