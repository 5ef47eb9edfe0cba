/*
 * Answers repeated line-boundary and marker searches over one text from cached ranges. Each method
 * checks whether the requested position falls inside a stretch already known to hold no line feed
 * or no earlier needle, and scans only the uncovered part otherwise.
 */
#include "engine/detect/text_search.h"

#include <algorithm>

namespace fl::detect {

std::size_t TextSearch::lineStart(std::size_t pos) {
    pos = std::min(pos, text_.size());
    if (startFrom_ != std::string_view::npos && pos >= startFrom_) {
        // pos lies in [startFrom_, startAt_], which holds no line feed, so it shares the cached
        // line start.
        if (pos <= startAt_) return startFrom_;
        // Only the stretch since the remembered position can hold a new line feed.
        const std::size_t nl = text_.substr(startAt_, pos - startAt_).rfind('\n');
        if (nl != std::string_view::npos) startFrom_ = startAt_ + nl + 1;
        startAt_ = pos;
        return startFrom_;
    }
    const std::size_t nl = pos == 0 ? std::string_view::npos : text_.rfind('\n', pos - 1);
    startFrom_ = nl == std::string_view::npos ? 0 : nl + 1;
    startAt_ = pos;
    return startFrom_;
}

std::size_t TextSearch::lineEnd(std::size_t pos) {
    pos = std::min(pos, text_.size());
    // A position before endFrom_ needs only [pos, endFrom_) searched; past endAt_ the cache says
    // nothing and a full search follows.
    if (endFrom_ != std::string_view::npos && pos <= endAt_) {
        if (pos >= endFrom_) return endAt_;
        const std::size_t nl = text_.substr(pos, endFrom_ - pos).find('\n');
        endAt_ = nl == std::string_view::npos ? endAt_ : pos + nl;
        endFrom_ = pos;
        return endAt_;
    }
    const std::size_t nl = text_.find('\n', pos);
    endFrom_ = pos;
    endAt_ = nl == std::string_view::npos ? text_.size() : nl;
    return endAt_;
}

std::size_t TextSearch::Finder::next(std::string_view text, std::size_t pos) {
    if (from != std::string_view::npos && pos >= from) {
        // Once pos passes a found occurrence the cache cannot answer, so control falls through to
        // a full search from pos.
        if (found == std::string_view::npos || pos <= found) return found;
    } else if (from != std::string_view::npos && pos < from) {
        // Occurrences starting before `from` end before from + needle size.
        const std::size_t limit = std::min(text.size(), from + needle.size() - 1);
        const std::size_t hit = text.substr(0, limit).find(needle, pos);
        from = pos;
        if (hit != std::string_view::npos) found = hit;
        return found;
    }
    from = pos;
    found = text.find(needle, pos);
    return found;
}

}  // namespace fl::detect
