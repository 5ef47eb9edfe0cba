/*
 * Checks request bodies before they are parsed. jsonNestingWithin makes one pass counting bracket
 * depth outside JSON strings. declaredLength reads a Content-Length value.
 */
#include "server/request_body.h"

#include <charconv>
#include <limits>

namespace fl::server {

bool jsonNestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                // Stops at the first level past the limit: "[[1]]" with maxDepth 1 fails at the
                // second '[', while brackets inside a string such as "[[" are skipped.
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

std::optional<std::size_t> declaredLength(std::string_view header) {
    if (header.empty()) return std::nullopt;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
    // A malformed value such as "12a", "+5" or " 5" gives SIZE_MAX, which is larger than every
    // body_cap.
    if (ec != std::errc() || end != header.data() + header.size()) return std::numeric_limits<std::size_t>::max();
    return n;
}

}  // namespace fl::server
