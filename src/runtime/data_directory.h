#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace fl {

// The folder that holds everything Ferrowline keeps for this user (database, caches, models, logs):
// "$XDG_DATA_HOME/Ferrowline", or "$HOME/.local/share/Ferrowline" when XDG_DATA_HOME is unset,
// empty or relative (relative values are invalid by the XDG rules). With neither usable, the
// home folder comes from the password database; absent when that fails too.
// Only resolves the path; whoever creates the folder creates it 0700.
std::optional<std::filesystem::path> resolveDataDirectory(const char* xdgDataHome, const char* home);
// The same, from this process's environment.
std::optional<std::filesystem::path> resolveDataDirectory();

inline constexpr std::string_view DATA_DIRECTORY_NAME = "Ferrowline";

}  // namespace fl
