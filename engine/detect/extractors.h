#pragma once

// Turns a pattern match into the secret's exact span, following the detector's Extract rule.

#include "engine/detect/detector_entry.h"
#include "engine/detect/text_search.h"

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
    bool computed = false;        // a quoted literal that an expression continues ("pre_" + suffix())
    bool besideUser = false;      // a config line next to one naming the user ("user = app" / "password = ...")
};

// Spans always start and end on character boundaries.
std::optional<Extraction> extractSecret(const DetectorEntry& entry, TextSearch& search, std::size_t from, std::size_t to);

// Rules read at most this far either side of a value on its line: one long line (minified JSON, a
// log without breaks) must not cost every match the whole line.
inline constexpr std::size_t LINE_REACH = 512;

// The line that holds `pos` (without its line feed), cut to LINE_REACH bytes either side of `pos`
// on character boundaries.
std::string_view lineAround(TextSearch& search, std::size_t pos);

}  // namespace fl::detect
