/*
 * Implements the two console sinks: StdoutConsole writes each line plus a line feed to standard
 * output and flushes at once, while CapturingConsole keeps lines in memory for tests to query.
 * Every method takes the sink's mutex, so concurrent prints never interleave and queries read a
 * consistent set of lines.
 */
#include "runtime/console.h"

#include <algorithm>
#include <cstdio>

namespace fl {

void StdoutConsole::print(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CapturingConsole::print(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    if (echo_) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::vector<std::string> CapturingConsole::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturingConsole::contains(std::string_view line) const { return count(line) > 0; }

std::size_t CapturingConsole::count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<std::string> CapturingConsole::linesStartingWith(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        // substr clamps to the line's length, so a prefix longer than the line never matches.
        if (std::string_view(l).substr(0, prefix.size()) == prefix) out.push_back(l);
    }
    return out;
}

void CapturingConsole::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace fl
