/*
 * Turns raw text from the Linux system into values. The os-release text and the kernel release
 * become one display name, the process stat line yields user and system CPU ticks, and a sampler
 * turns successive tick readings into a percentage of one core. The parsers take text only and
 * give empty or fallback results on malformed input rather than failing.
 */
#include "backend/system_facts.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace fl {

namespace {

// os-release values may be quoted (single or double) with backslash escapes.
std::string unquote(std::string_view value) {
    // Quotes are stripped only when both ends carry the same quote character. The loop then keeps
    // the character after each backslash, so "a\"b" becomes a"b; a lone trailing backslash is kept
    // as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
    std::map<std::string, std::string> fields;
    // Blank lines, comments, lines with no '=' and lines starting with '=' are skipped, and a
    // repeated key keeps its last value. Leading blanks are not trimmed, so they become part of
    // the key.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        fields[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    return fields;
}

}  // namespace

std::string describeOperatingSystem(std::string_view osReleaseText, std::string_view kernelRelease) {
    const auto fields = parseOsRelease(osReleaseText);
    auto value = [&](const char* key) -> std::string {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    // Example: with no PRETTY_NAME, NAME=Foo and VERSION=2 give "Foo 2". A VERSION without a NAME
    // falls through to "Linux".
    std::string name = value("PRETTY_NAME");
    if (name.empty()) {
        name = value("NAME");
        const std::string version = value("VERSION");
        if (!name.empty() && !version.empty()) name += " " + version;
    }
    if (name.empty()) name = "Linux";
    // Trailing newlines and blanks are trimmed, so text read straight from a file ends cleanly. An
    // empty release adds no kernel part.
    while (!kernelRelease.empty() && (kernelRelease.back() == '\n' || kernelRelease.back() == ' ')) {
        kernelRelease.remove_suffix(1);
    }
    if (!kernelRelease.empty()) name += " (kernel " + std::string(kernelRelease) + ")";
    return name;
}

std::optional<ProcessCpuTicks> parseProcessStat(std::string_view statText) {
    // The command name (field 2) is in parentheses and may hold blanks and ')': split after the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return std::nullopt;
    ProcessCpuTicks ticks;
    // Field N sits at fields[N - 3], so utime (14) is fields[11]. from_chars must consume the
    // whole token: "12x" or a negative number makes the whole reading fail instead of returning
    // partial ticks.
    for (auto [field, target] : {std::pair{fields[11], &ticks.user}, std::pair{fields[12], &ticks.system}}) {
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
        if (ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
    }
    return ticks;
}

std::optional<double> CpuUsageSampler::sample(ProcessCpuTicks ticks, TimePoint at) {
    std::optional<double> percent;
    // The percent is 100 × (tick delta / ticksPerSecond) / elapsed seconds. Example: 50 ticks at
    // 100 per second over 2 s is 0.5 s of CPU, giving 25. A ticksPerSecond of zero or less never
    // gives a value.
    if (last_ && ticksPerSecond_ > 0) {
        const double elapsed = toSeconds(at - last_->second);
        // A tick total lower than the last reading gives no value.
        if (elapsed > 0 && ticks.total() >= last_->first.total()) {
            const double used = static_cast<double>(ticks.total() - last_->first.total()) / static_cast<double>(ticksPerSecond_);
            percent = std::clamp(100.0 * used / elapsed, 0.0, 100.0);
        }
    }
    // The reading is stored even when it gave no percent, so the next call measures from here.
    last_ = {ticks, at};
    return percent;
}

}  // namespace fl
