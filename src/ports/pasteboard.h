#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fl {

// The general clipboard, plain text only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Empties it; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // False when the clipboard refused the text.
    virtual bool setString(const std::string& text) = 0;
    virtual std::optional<std::string> string() = 0;
    // Grows with every change made by anyone.
    virtual std::int64_t changeCount() = 0;
};

}  // namespace fl
