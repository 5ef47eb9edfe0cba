#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace fl::posix {

struct NativeHostOptions {
    // The agent's submission socket; empty when there is no runtime folder (every scan is clean).
    std::string socketPath;
    // The first answer of the agent; the page's own deadline is the same.
    std::chrono::milliseconds deadline{2500};
    // Once the agent's prompt is open, how long the user may take.
    std::chrono::milliseconds userTime{std::chrono::minutes(10)};
    // Where the extension's state is written for the agent ("extension_status.json").
    std::optional<std::filesystem::path> statusFile;
    // The browser that started the host: the application the agent names in its prompt.
    std::int64_t browserPid = 0;
    std::string browserName;
    // Scans waiting on the agent at once; one more is let go as the agent's deadline would.
    std::size_t maxInFlight = 8;
    // How long the page has to say what became of a replacement; under the agent's own wait,
    // so that a page that says nothing is told to the agent by the closed connection.
    std::chrono::milliseconds outcomeTime{4000};
};

// Serves the browser's channel on `in`/`out` until it ends. Each scan is relayed to the agent on
// a thread of its own, so a prompt left open does not hold the other tabs' answers. A refused
// message is named on standard error and ends the channel. Returns the exit status: 0 when the
// browser closed the channel, 1 after a refused message or a truncated stream.
int serveNativeChannel(int in, int out, const NativeHostOptions& options);

// The extension's state as the agent reads it; written whole (a temporary file renamed over it).
bool writeExtensionStatus(const std::filesystem::path& file, bool installed, bool connected);

}  // namespace fl::posix
