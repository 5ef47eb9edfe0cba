#pragma once

// Searches one detection makes over and over (the line around a match, the next key-block marker)
// answered from the previous answer where they can be. Matches arrive roughly in text order, so a
// text of one long line, or a marker that never comes, costs one pass instead of one per match:
// detection stays linear in the text. One instance per text and thread.

#include <cstddef>
#include <string_view>

namespace fl::detect {

class TextSearch {
public:
    explicit TextSearch(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }

    // Start of the line holding `pos` (just after the previous line feed, or 0).
    std::size_t lineStart(std::size_t pos);
    // The line feed ending the line holding `pos`, or the text's size.
    std::size_t lineEnd(std::size_t pos);

    // First "-----END " / "Private-MAC: " at or after `pos`, or npos.
    std::size_t nextBlockEnd(std::size_t pos) { return endMarker_.next(text_, pos); }
    std::size_t nextPuttyMac(std::size_t pos) { return puttyMac_.next(text_, pos); }

private:
    // Remembers the first occurrence of a needle at or after some position.
    struct Finder {
        std::string_view needle;
        std::size_t from = std::string_view::npos;
        std::size_t found = std::string_view::npos;
        std::size_t next(std::string_view text, std::size_t pos);
    };

    std::string_view text_;
    // No line feed in [startFrom_, startAt_) and startFrom_ is a line start.
    std::size_t startFrom_ = std::string_view::npos;
    std::size_t startAt_ = 0;
    // No line feed in [endFrom_, endAt_); endAt_ is a line feed or the size.
    std::size_t endFrom_ = std::string_view::npos;
    std::size_t endAt_ = 0;
    Finder endMarker_{"-----END "};
    Finder puttyMac_{"Private-MAC: "};
};

}  // namespace fl::detect
