/*
 * Parses an absolute URL's scheme and query into percent-decoded name/value items. parse first
 * rejects control bytes, spaces and DEL, and checks the scheme up to the first colon. It then cuts
 * the fragment, splits the query on '&' and splits each item at its first '='. firstItem searches
 * the parsed items in order.
 */
#include "app/url_components.h"

namespace fl {

namespace {

// Returns -1 for a non-hex character, which percentDecode treats as a bad escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // An escape needs two more characters. For "ab%4", '%' is at i=2 and the size is 4, so
        // i+2=4 ≥ 4 and decoding fails.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "%41" gives 4*16+1 = 65.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view url) {
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::nullopt;
    }
    const auto colon = url.find(':');
    // A colon at position 0 would leave an empty scheme.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
    }
    UrlComponents parts;
    parts.scheme = std::string(url.substr(0, colon));

    std::string_view rest = url.substr(colon + 1);
    // The fragment is cut first, so a '?' that appears only after '#' does not start a query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return parts;
    std::string_view query = rest.substr(question + 1);
    // A bare trailing '?' yields no items. A query "a&", however, yields "a" followed by an item
    // with an empty name, both without values.
    if (query.empty()) return parts;

    while (true) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        // Only the first '=' splits the item, so "a=b=c" has the value "b=c", while "a=" has an
        // empty value rather than none.
        const auto eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = percentDecode(item.substr(eq + 1));
            if (!value) return std::nullopt;
        }
        parts.queryItems.push_back(QueryItem{std::move(*name), std::move(value)});
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return parts;
}

const QueryItem* UrlComponents::firstItem(std::string_view name) const {
    for (const auto& item : queryItems) {
        // The returned pointer points into queryItems and is valid only while that vector is
        // unchanged.
        if (item.name == name) return &item;
    }
    return nullptr;
}

}  // namespace fl
