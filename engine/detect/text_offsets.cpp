/*
 * Converts and checks positions in UTF-8 text: strict validation, snapping a byte offset to a
 * character boundary, and turning byte offsets into UTF-16 code-unit offsets or 1-based line and
 * column pairs. The two offset mappers keep their running counts between targets, so each walks
 * the text once instead of once per offset.
 */
#include "engine/detect/text_offsets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace fl::detect {

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p + i, 8);
            // Every byte below 0x80 has its top bit clear, so a zero result means all eight bytes
            // are ASCII; otherwise the bytes from i are checked one at a time.
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The last byte of the sequence sits at i + need and must be below n; 0xE2 followed by one
        // byte at the end (i = n - 2, need 2) fails here.
        if (i + need >= n) return false;  // truncated sequence
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += need + 1;
    }
    return true;
}

namespace {
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// A UTF-8 character is at most four bytes: never look further than three continuation bytes.
constexpr std::size_t MAX_CONTINUATION = 3;
}  // namespace

std::size_t charBoundaryAtOrBefore(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    std::size_t i = pos;
    while (i > 0 && pos - i < MAX_CONTINUATION && isContinuation(text[i])) --i;
    // If no lead byte appears within three bytes back, pos itself is returned unchanged.
    return isContinuation(text[i]) ? pos : i;
}

std::size_t charBoundaryAtOrAfter(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    std::size_t i = pos;
    while (i < text.size() && i - pos < MAX_CONTINUATION && isContinuation(text[i])) ++i;
    return i;
}

std::vector<std::size_t> utf16Offsets(std::string_view utf8, const std::vector<std::size_t>& byteOffsets) {
    std::vector<std::size_t> order(byteOffsets.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return byteOffsets[a] < byteOffsets[b]; });

    std::vector<std::size_t> result(byteOffsets.size());
    std::size_t units = 0;
    std::size_t pos = 0;
    // pos and units carry over from one target to the next, which is why indices are visited in
    // ascending order of offset and results are written back by index.
    for (std::size_t idx : order) {
        const std::size_t target = std::min(byteOffsets[idx], utf8.size());
        for (; pos < target; ++pos) {
            const auto c = static_cast<unsigned char>(utf8[pos]);
            // One unit per ASCII or lead byte and two for a four-byte lead: for a, a four-byte
            // emoji, then b, byte offset 5 gives 1 + 2 = 3 units.
            if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;  // a four-byte form is a surrogate pair
        }
        result[idx] = units;
    }
    return result;
}

std::vector<LineColumn> lineColumns(std::string_view text, const std::vector<std::size_t>& ascendingOffsets) {
    std::vector<LineColumn> result;
    result.reserve(ascendingOffsets.size());
    std::size_t line = 1, column = 1, pos = 0;
    for (std::size_t target : ascendingOffsets) {
        target = std::min(target, text.size());
        for (; pos < target; ++pos) {
            const auto c = static_cast<unsigned char>(text[pos]);
            if (c == '\n' && pos > 0 && text[pos - 1] == '\r') {
                // The LF of a CR LF pair: the CR already ended the line.
            } else if (c == '\n' || c == '\r') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        result.push_back({line, column});
    }
    return result;
}

}  // namespace fl::detect
