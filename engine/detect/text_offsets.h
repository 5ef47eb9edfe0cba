#pragma once

// Byte offsets are what the matcher sees; callers want UTF-16 code units (the agent) or lines and
// columns (the scan command).

#include <cstddef>
#include <string_view>
#include <vector>

namespace fl::detect {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The nearest character boundary at or before / at or after `pos` (clamped to the text): a cut made
// there never splits a multi-byte character.
std::size_t charBoundaryAtOrBefore(std::string_view text, std::size_t pos);
std::size_t charBoundaryAtOrAfter(std::string_view text, std::size_t pos);

// Maps byte offsets (each at a character boundary, in any order) to UTF-16 code-unit offsets in one
// pass over the text.
std::vector<std::size_t> utf16Offsets(std::string_view utf8, const std::vector<std::size_t>& byteOffsets);

struct LineColumn {
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, in characters (code points)
};

// Line and column of each byte offset (ascending order required), in one pass. Line ends are LF, CR LF
// and a lone CR.
std::vector<LineColumn> lineColumns(std::string_view text, const std::vector<std::size_t>& ascendingOffsets);

}  // namespace fl::detect
