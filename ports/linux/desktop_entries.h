#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl::linux_port {

// The XDG data folders applications are looked up in, most important first:
// $XDG_DATA_HOME (default ~/.local/share) then $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdgDataDirs(const char* dataHome, const char* dataDirs, const char* home);

// Where a desktop entry with this id ("org.example.App" or "org.example.App.desktop") would live.
std::vector<std::filesystem::path> desktopEntryCandidates(std::string_view id, const std::vector<std::filesystem::path>& dataDirs);

// The URL's scheme, lower-cased ("https" for "HTTPS://x"); nothing when there is none.
std::optional<std::string> urlScheme(std::string_view url);

// The value of `key` in the [Desktop Entry] group of a desktop file's text.
std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key);

}  // namespace fl::linux_port
