#pragma once

#include <string>
#include <string_view>

namespace fl {

// Full Unicode lower-casing (locale-independent), UTF-8 in and out. Ill-formed input sequences
// become U+FFFD.
std::string unicodeLowercased(std::string_view text);

// Whether `needle` occurs in `haystack` (byte-wise on UTF-8, which is code-point-wise).
inline bool containsText(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// An application's localized name as the registry keys it: lower-cased, with invisible format
// and control characters (default-ignorable code points, Cc, Cf) removed and surrounding white
// space trimmed. Callers lower-case the result again before a lookup.
std::string normalizeAppName(std::string_view name);

}  // namespace fl
