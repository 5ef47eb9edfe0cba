/*
 * Turns one candidate span into a fixed row of token ids: up to 32 bytes before it, the secret's
 * first bytes, then bytes after its end. Each id is the byte plus 256 times its segment, so ids
 * run from 3 to 767, below VOCABULARY_SIZE.
 */
#include "engine/model/candidate_encoder.h"

#include <algorithm>

namespace fl::model {

void encodeCandidate(std::string_view text, std::size_t start, std::size_t end, std::span<std::int64_t, ENCODED_ROW> row) {
    start = std::min(start, text.size());
    end = std::clamp(end, start, text.size());
    std::size_t at = 0;
    auto put = [&](std::size_t from, std::size_t to, std::int64_t segment) {
        for (std::size_t i = from; i < to; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            // 0 is padding; 1 and 2 never occur in text worth telling apart, so they share 3's id.
            row[at++] = std::int64_t{b < 3 ? 3 : b} + 256 * segment;
        }
    };
    // The three segments hold at most 32 + 40 + 24 = 96 ids, so `at` never passes the row; with
    // start 10, only 10 left bytes are written and the rest of the row is zero-filled.
    put(start > LEFT_CONTEXT_BYTES ? start - LEFT_CONTEXT_BYTES : 0, start, 0);
    put(start, std::min(end, start + SECRET_BYTES), 1);
    put(end, std::min(text.size(), end + RIGHT_CONTEXT_BYTES), 2);
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(at), row.end(), 0);
}

}  // namespace fl::model
