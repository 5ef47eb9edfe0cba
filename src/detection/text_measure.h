#pragma once

#include <cstddef>
#include <string_view>

namespace fl {

// True when the UTF-8 text holds nothing but white space and line breaks (or nothing at all).
bool isBlankText(std::string_view utf8);

// User-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

}  // namespace fl
