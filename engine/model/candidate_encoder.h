#pragma once

// How a candidate is shown to the classifier: up to 32 bytes before it, up to 40 bytes of the
// secret, up to 24 bytes after it, each byte tagged with its segment, padded to a fixed row.
// The exporter computes the same encoding; the golden vectors check that both sides agree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fl::model {

inline constexpr std::size_t ENCODED_ROW = 96;
inline constexpr std::size_t LEFT_CONTEXT_BYTES = 32;
inline constexpr std::size_t SECRET_BYTES = 40;
inline constexpr std::size_t RIGHT_CONTEXT_BYTES = 24;
inline constexpr std::int64_t VOCABULARY_SIZE = 768;

// Writes ENCODED_ROW ids into `row`; `start`/`end` are byte offsets (clamped to the text).
void encodeCandidate(std::string_view text, std::size_t start, std::size_t end, std::span<std::int64_t, ENCODED_ROW> row);

}  // namespace fl::model
