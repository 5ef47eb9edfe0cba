#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// One "name=value" pair of a query; an item written without "=" has no value.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// The parts of an absolute URL that the application reads: its scheme (as written) and its
// query items, percent-decoded ("+" stays a plus sign).
struct UrlComponents {
    std::string scheme;
    std::vector<QueryItem> queryItems;

    // Nothing when the text is not an absolute URL: no scheme, a scheme with characters other than
    // letters, digits, "+", "-" and ".", white space or control characters, or a bad "%" escape.
    static std::optional<UrlComponents> parse(std::string_view url);

    // The first item with that name.
    const QueryItem* firstItem(std::string_view name) const;
};

}  // namespace fl
