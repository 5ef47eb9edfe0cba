#pragma once

#include "ports/subscription.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace fl {

using FileEventMask = std::uint32_t;
namespace file_event {
inline constexpr FileEventMask WRITE = 1;
inline constexpr FileEventMask DELETE = 2;
inline constexpr FileEventMask RENAME = 4;
inline constexpr FileEventMask ATTRIBUTES = 8;
}  // namespace file_event

// Changes of one existing file or folder (a folder reports changes of its entries as WRITE).
class FileWatcher {
public:
    virtual ~FileWatcher() = default;

    // Nothing when the path cannot be opened for watching (for example it does not exist yet).
    // `onChange` runs on the main executor with the events seen, until the subscription ends.
    [[nodiscard]] virtual std::optional<Subscription> watch(const std::filesystem::path& path, FileEventMask events,
                                                            std::function<void(FileEventMask)> onChange) = 0;
};

}  // namespace fl
