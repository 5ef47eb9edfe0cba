#pragma once

// Turns a pattern match into the secret's exact span, following the detector's Extract rule.

#include "engine/detect/detector_entry.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace fl::detect {

struct Extraction {
    std::size_t start = 0;  // byte offsets of the secret
    std::size_t end = 0;
    bool quoted = false;          // the value was written between quotes
    std::string_view key;         // the assignment's key, when the secret was assigned to one
    bool configLike = false;      // KEY=value or key: value starting a line (env, INI, YAML), not code
};

std::optional<Extraction> extractSecret(const DetectorEntry& entry, std::string_view text, std::size_t from,
                                        std::size_t to);

// The line that holds `pos` (without its line feed).
std::string_view lineAround(std::string_view text, std::size_t pos);

}  // namespace fl::detect
