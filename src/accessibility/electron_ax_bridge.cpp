#include "accessibility/electron_ax_bridge.h"

#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace fl {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> EDITORS{{
    {"code", "Code"},
    {"vscode", "Code"},
    {"cursor", "Cursor"},
    {"vscodium", "VSCodium"},
}};

constexpr const char* ACCESSIBILITY_SUPPORT = "editor.accessibilitySupport";
constexpr const char* SIGNAL_VOLUME = "accessibility.signalOptions.volume";
constexpr const char* TERMINAL_BELL = "terminal.integrated.enableBell";

bool alreadyOptimized(const nlohmann::json& settings) {
    auto support = settings.find(ACCESSIBILITY_SUPPORT);
    auto volume = settings.find(SIGNAL_VOLUME);
    auto bell = settings.find(TERMINAL_BELL);
    return support != settings.end() && support->is_string() && *support == "on" &&
           volume != settings.end() && volume->is_number() && *volume == 0 &&
           bell != settings.end() && bell->is_boolean() && *bell == false;
}

enum class ReadOutcome { missing, parsed, unusable };

// Editors allow comments in their settings; a file that still does not parse as an object is
// not ours to overwrite.
ReadOutcome readSettings(const std::filesystem::path& file, nlohmann::json& out) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(file, ec);
    if (ec) return ReadOutcome::unusable;
    if (!exists) return ReadOutcome::missing;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ReadOutcome::unusable;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return ReadOutcome::unusable;
    auto parsed = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false,
                                        /*ignore_comments=*/true);
    if (parsed.is_discarded() || !parsed.is_object()) return ReadOutcome::unusable;
    out = std::move(parsed);
    return ReadOutcome::parsed;
}

// Writes beside the file and renames over it, so the editor never reads a half-written file.
bool writeAtomically(const std::filesystem::path& file, const std::string& content) {
    mode_t mode = 0666;  // narrowed by the umask for a new file
    struct stat existing {};
    const bool keepMode = ::stat(file.c_str(), &existing) == 0;
    if (keepMode) mode = existing.st_mode & 07777;

    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = file;
        temp += ".fl-" + hexEncode(secureRandomBytes(6));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = !keepMode || ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

ElectronAxBridge::ElectronAxBridge(std::optional<std::filesystem::path> configHome, Console& console)
    : configHome_(std::move(configHome)), console_(console) {}

std::optional<std::filesystem::path> ElectronAxBridge::settingsFile(std::string_view appName) const {
    if (!configHome_) return std::nullopt;
    for (const auto& [name, folder] : EDITORS) {
        if (name == appName) return *configHome_ / folder / "User" / "settings.json";
    }
    return std::nullopt;
}

std::optional<ElectronAxBridge::BridgeError> ElectronAxBridge::enableAccessibility(
    std::string_view appName) {
    const auto file = settingsFile(appName);
    if (!file) return BridgeError::unsupportedApplication;

    nlohmann::json settings = nlohmann::json::object();
    if (readSettings(*file, settings) == ReadOutcome::unusable) return BridgeError::unreadableSettings;

    const std::string name(appName);
    if (alreadyOptimized(settings)) {
        console_.print("🖥️ [ElectronBridge] Accessibility engine properties are already optimized for " +
                       name + ".");
        return std::nullopt;
    }
    settings[ACCESSIBILITY_SUPPORT] = "on";
    settings[SIGNAL_VOLUME] = 0;
    settings[TERMINAL_BELL] = false;

    // nlohmann::json keeps object keys sorted, at every level.
    const std::string content =
        settings.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    // A settings file linked from a dotfiles folder stays a link: the new content goes where it
    // points, instead of a rename replacing the link with a plain file.
    std::filesystem::path target = *file;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::canonical(target, ec);
        if (ec) return BridgeError::writeFailed;
    }
    if (!writeAtomically(target, content)) return BridgeError::writeFailed;
    console_.print(" [ElectronBridge] Successfully modified active silent properties for " + name +
                   " at: " + file->filename().string());
    return std::nullopt;
}

std::optional<std::filesystem::path> ElectronAxBridge::configHomeFromEnvironment() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".config";
    }
    return std::nullopt;
}

}  // namespace fl
