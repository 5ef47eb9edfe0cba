/*
 * Turns a stored SettingValue into a bool, double, integer or string, giving nothing for an absent
 * value or a kind that does not convert. Byte vectors never convert. Strings must be used up whole
 * to count as numbers, and boolean words are matched in any case.
 */
#include "ports/setting_value.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace fl {

namespace {
std::string lower(std::string s) {
    // Each byte goes through unsigned char, so bytes above 0x7F never reach std::tolower as
    // negative values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::optional<double> parseDouble(const std::string& s) {
    // Without this check strtod would read "" as 0, because its end pointer would equal the
    // string's end.
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // strtod must use up every character: "2.5" gives 2.5 but "2.5s" gives nothing. Leading
    // whitespace is skipped by strtod and still passes.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}
}  // namespace

std::optional<bool> settingAsBool(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (auto* d = std::get_if<double>(&*v)) return *d != 0.0;
    if (auto* s = std::get_if<std::string>(&*v)) {
        auto t = lower(*s);
        if (t == "true" || t == "yes" || t == "1") return true;
        // Any other word, such as "on", falls through to nothing.
        if (t == "false" || t == "no" || t == "0") return false;
    }
    return std::nullopt;
}

std::optional<double> settingAsDouble(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto* d = std::get_if<double>(&*v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
    if (auto* s = std::get_if<std::string>(&*v)) return parseDouble(*s);
    return std::nullopt;
}

std::optional<std::int64_t> settingAsInt(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&*v)) return static_cast<std::int64_t>(*d);
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(&*v)) {
        std::int64_t out = 0;
        auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
        // from_chars takes no sign '+' and no whitespace, and stops at '.'. So "12" gives 12,
        // while "+12", " 12" and "12.0" give nothing, as does a value beyond the int64 range.
        if (ec == std::errc() && p == s->data() + s->size() && !s->empty()) return out;
    }
    return std::nullopt;
}

std::optional<std::string> settingAsString(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

}  // namespace fl
