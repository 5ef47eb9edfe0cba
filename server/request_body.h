#pragma once

// Reading an untrusted request body: a cap per route enforced while the bytes arrive (chunked
// bodies too), a time limit for the whole body, and a nesting limit checked before JSON parsing,
// so no request can make the server hold more than its route's cap.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

// Bytes each route accepts.
namespace body_cap {
inline constexpr std::size_t REFRESH = 1024;
inline constexpr std::size_t LOGIN_FORM = 4 * 1024;
inline constexpr std::size_t ALLOWLIST = 4 * 1024;
inline constexpr std::size_t HEARTBEAT = 16 * 1024;
inline constexpr std::size_t TELEMETRY = 64 * 1024;
inline constexpr std::size_t SECRET_SHARE = 128 * 1024;  // 64 KiB of ciphertext in Base64 and its nonce
inline constexpr std::size_t INCIDENTS = 8 * 1024 * 1024;
}  // namespace body_cap

inline constexpr int MAX_JSON_DEPTH = 32;
inline constexpr std::chrono::seconds BODY_TIME_LIMIT{30};
// A body this small is read and dropped when the request is refused before its body is needed,
// so the client reads our answer instead of a connection reset.
inline constexpr std::size_t DRAIN_LIMIT = 64 * 1024;

// True when arrays and objects nest at most maxDepth deep (strings are skipped). Linear, no
// allocation: runs before the parser, which would spend memory on every level.
bool jsonNestingWithin(std::string_view text, int maxDepth);

// The declared Content-Length, nullopt when absent; a malformed one gives SIZE_MAX.
std::optional<std::size_t> declaredLength(std::string_view header);

}  // namespace fl::server
