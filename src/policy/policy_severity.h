#pragma once

#include "policy/policy_model.h"

#include <optional>
#include <span>

namespace fl {

// Keeps the most severe of the violations found for a scan's entities, taken in the engine's
// order: a candidate replaces the kept one only with a strictly higher rank, so on a tie the
// earlier one stays.
void keepMostSevere(std::optional<PolicyViolation>& kept, const std::optional<PolicyViolation>& candidate);

std::optional<PolicyViolation> mostSevereViolation(std::span<const std::optional<PolicyViolation>> found);

}  // namespace fl
