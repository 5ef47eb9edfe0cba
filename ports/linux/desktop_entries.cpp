/*
 * Finds and reads freedesktop desktop entries. xdgDataDirs builds the ordered list of folders from
 * the XDG values. desktopEntryCandidates turns an id into a path under each folder's applications
 * subfolder. desktopEntryValue reads a key from a file's text, and urlScheme extracts a
 * lower-cased scheme. None of the functions keeps state or touches the disk: the caller reads the
 * files.
 */
#include "desktop_entries.h"

#include <cctype>

namespace fl::linux_port {

std::vector<std::filesystem::path> xdgDataDirs(const char* dataHome, const char* dataDirs, const char* home) {
    std::vector<std::filesystem::path> out;
    // An empty string counts as unset, just like a null pointer.
    if (dataHome && *dataHome) out.emplace_back(dataHome);
    else if (home && *home) out.push_back(std::filesystem::path(home) / ".local/share");
    std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t i = 0;
    // The `<=` lets the piece after the last colon be taken. Empty pieces are skipped by `j > i`.
    // For example, "/a::/b:" gives "/a" and "/b".
    while (i <= dirs.size()) {
        auto j = dirs.find(':', i);
        if (j == std::string::npos) j = dirs.size();
        if (j > i) out.emplace_back(dirs.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::vector<std::filesystem::path> desktopEntryCandidates(std::string_view id, const std::vector<std::filesystem::path>& dirs) {
    std::string file(id);
    // "org.x.App" becomes "org.x.App.desktop", while an id that already ends in ".desktop" is kept
    // as it is.
    if (file.size() < 8 || file.compare(file.size() - 8, 8, ".desktop") != 0) file += ".desktop";
    std::vector<std::filesystem::path> out;
    // Ids never name folders: a slash would let an id reach outside the applications folders.
    if (file.find('/') != std::string::npos || file.starts_with(".")) return out;
    for (const auto& d : dirs) out.push_back(d / "applications" / file);
    return out;
}

std::optional<std::string> urlScheme(std::string_view url) {
    auto colon = url.find(':');
    // A colon in the first position means an empty scheme, so nothing is returned.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        // The first character must be a letter; later ones may also be digits, '+', '-' or '.'.
        // For example, "1x:" gives nothing.
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key) {
    bool inGroup = false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        i = j + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Every group header resets the flag, so keys count only inside [Desktop Entry]; a later
        // [Desktop Entry] header turns it back on.
        if (line.starts_with("[")) {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup || line.starts_with("#")) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view k = line.substr(0, eq);
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        // Only trailing spaces of the key and leading spaces of the value are trimmed, and the
        // first match is returned unescaped. A localized key such as "Name[fr]" does not match
        // "Name".
        if (k != key) continue;
        std::string_view v = line.substr(eq + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
    }
    return std::nullopt;
}

}  // namespace fl::linux_port
