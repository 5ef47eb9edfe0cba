#pragma once

// What the agent and the detection engine agree on: launch, handshake, HTTP paths and time-outs.

#include "runtime/clock.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace fl::engine_contract {

inline constexpr std::string_view EXECUTABLE_NAME = "dlp_engine";
// Relative to the bundle's resources directory, which is also the engine's working directory.
inline constexpr std::string_view BINARIES_DIR = "Binaries";

// Per-launch secret: 64 lower-case hexadecimal characters, passed in the environment.
inline constexpr std::string_view TOKEN_ENV = "FERROW_IPC_TOKEN";
inline constexpr std::size_t TOKEN_HEX_LENGTH = 64;
// Every HTTP request carries the token in this header.
inline constexpr std::string_view TOKEN_HEADER = "X-Ferrow-Token";

// The first stdout line is a JSON object whose integer "port" names the port on 127.0.0.1.
inline constexpr std::string_view HANDSHAKE_PORT_KEY = "port";
inline constexpr std::string_view HOST = "127.0.0.1";

inline constexpr std::string_view HEALTH_PATH = "/health";
inline constexpr std::string_view DETECT_PATH = "/detect";
inline constexpr std::string_view SESSION_PATH = "/auth/session";

// Detect response: "status" == FOUND_STATUS means "entities" lists detections.
inline constexpr std::string_view FOUND_STATUS = "found";
inline constexpr std::string_view CLEAN_STATUS = "clean";

// The engine refuses request bodies larger than this with 413.
inline constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024 * 1024;

inline constexpr Duration HANDSHAKE_TIMEOUT = std::chrono::seconds(15);
inline constexpr Duration HEALTH_TIMEOUT = std::chrono::seconds(1);
inline constexpr Duration DETECT_TIMEOUT = std::chrono::seconds(2);
inline constexpr Duration SESSION_TIMEOUT = std::chrono::seconds(2);
// After SIGTERM, the engine is killed if it still runs this much later.
inline constexpr Duration KILL_GRACE = std::chrono::seconds(3);

// Exit statuses that do not count as a crash: 0, and 15 (terminated by SIGTERM).
inline constexpr bool isNormalExit(int status) { return status == 0 || status == 15; }

inline bool isValidToken(std::string_view token) {
    return token.size() == TOKEN_HEX_LENGTH &&
           std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace fl::engine_contract
