/*
 * Chooses the per-user data folder: XDG_DATA_HOME, else HOME plus .local/share, else the password
 * entry of the real user id, each accepted only when it is an absolute path. The overload with
 * arguments holds the logic, and the one without reads the environment.
 */
#include "runtime/data_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fl {

namespace {

// Rejects null, empty and relative values alike; an empty string fails because its first character
// is the terminator.
bool usable(const char* value) { return value && value[0] == '/'; }

std::optional<std::filesystem::path> homeFromPasswordDatabase() {
    // sysconf returns -1 when the limit is indeterminate, so a fixed 16384-byte buffer is used
    // instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!usable(found->pw_dir)) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> resolveDataDirectory(const char* xdgDataHome, const char* home) {
    if (usable(xdgDataHome)) return std::filesystem::path(xdgDataHome) / DATA_DIRECTORY_NAME;
    std::optional<std::filesystem::path> homeDir;
    if (usable(home)) {
        homeDir = std::filesystem::path(home);
    } else {
        homeDir = homeFromPasswordDatabase();
    }
    if (!homeDir) return std::nullopt;
    return *homeDir / ".local" / "share" / DATA_DIRECTORY_NAME;
}

std::optional<std::filesystem::path> resolveDataDirectory() {
    return resolveDataDirectory(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace fl
