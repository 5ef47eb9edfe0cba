#include "accessibility/electron_ax_bridge.h"

#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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
ReadOutcome readSettings(const std::filesystem::path& file, nlohmann::json& out, std::string& text) {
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
    text = buffer.str();
    return ReadOutcome::parsed;
}

// The members of the top-level object of a settings text that may hold comments, with where
// each value sits, so that one value can be replaced without touching the rest of the text.
struct SettingsText {
    struct Member {
        std::string key;  // as written between the quotes
        std::size_t valueBegin = 0;
        std::size_t valueEnd = 0;
    };
    std::size_t openBrace = 0;
    std::vector<Member> members;
    std::string indent = "    ";  // the first member's, when it starts a line
};

class SettingsScanner {
public:
    explicit SettingsScanner(const std::string& text) : t_(text) {}

    std::optional<SettingsText> scan() {
        SettingsText out;
        std::size_t i = skip(0);
        if (i >= t_.size() || t_[i] != '{') return std::nullopt;
        out.openBrace = i;
        i = skip(i + 1);
        while (i < t_.size() && t_[i] != '}') {
            if (t_[i] != '"') return std::nullopt;
            const std::size_t keyBegin = i;
            const std::size_t keyEnd = stringEnd(i);
            if (keyEnd == NPOS) return std::nullopt;
            if (out.members.empty()) out.indent = indentBefore(keyBegin).value_or(out.indent);
            i = skip(keyEnd);
            if (i >= t_.size() || t_[i] != ':') return std::nullopt;
            i = skip(i + 1);
            const std::size_t valueEnd = this->valueEnd(i);
            if (valueEnd == NPOS || valueEnd == i) return std::nullopt;
            out.members.push_back({t_.substr(keyBegin + 1, keyEnd - keyBegin - 2), i, valueEnd});
            i = skip(valueEnd);
            if (i < t_.size() && t_[i] == ',') i = skip(i + 1);
        }
        if (i >= t_.size()) return std::nullopt;
        return out;
    }

private:
    static constexpr std::size_t NPOS = std::string::npos;

    // Past blanks and comments.
    std::size_t skip(std::size_t i) const {
        while (i < t_.size()) {
            const char c = t_[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (t_.compare(i, 2, "//") == 0) {
                const auto end = t_.find('\n', i);
                i = end == NPOS ? t_.size() : end + 1;
            } else if (t_.compare(i, 2, "/*") == 0) {
                const auto end = t_.find("*/", i + 2);
                i = end == NPOS ? t_.size() : end + 2;
            } else {
                break;
            }
        }
        return i;
    }
    // Just past the closing quote of the string that opens at `i`.
    std::size_t stringEnd(std::size_t i) const {
        for (++i; i < t_.size(); ++i) {
            if (t_[i] == '\\') {
                ++i;
            } else if (t_[i] == '"') {
                return i + 1;
            }
        }
        return NPOS;
    }
    // Just past the value that starts at `i`.
    std::size_t valueEnd(std::size_t i) const {
        if (i >= t_.size()) return NPOS;
        if (t_[i] == '"') return stringEnd(i);
        if (t_[i] == '{' || t_[i] == '[') {
            int depth = 0;
            while (i < t_.size()) {
                const char c = t_[i];
                if (c == '"') {
                    i = stringEnd(i);
                    if (i == NPOS) return NPOS;
                    continue;
                }
                if (t_.compare(i, 2, "//") == 0 || t_.compare(i, 2, "/*") == 0) {
                    i = skip(i);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') {
                    if (--depth == 0) return i + 1;
                }
                ++i;
            }
            return NPOS;
        }
        // A number or a literal.
        while (i < t_.size() && std::string_view(",}] \t\r\n/").find(t_[i]) == std::string_view::npos) ++i;
        return i;
    }
    // The blanks between the start of the line and `i`, when only blanks precede it there.
    std::optional<std::string> indentBefore(std::size_t i) const {
        std::size_t start = i;
        while (start > 0 && (t_[start - 1] == ' ' || t_[start - 1] == '\t')) --start;
        if (start > 0 && t_[start - 1] != '\n') return std::nullopt;
        return t_.substr(start, i - start);
    }

    const std::string& t_;
};

// `text` with each wanted key's value replaced in place (every occurrence) and the missing keys
// added right after the opening brace; comments, order and layout of everything else unchanged.
std::optional<std::string> withSettings(const std::string& text,
                                        const std::vector<std::pair<std::string, std::string>>& wanted) {
    const auto scanned = SettingsScanner(text).scan();
    if (!scanned) return std::nullopt;
    std::vector<std::pair<std::size_t, std::pair<std::size_t, std::string>>> edits;  // at, (length, new)
    std::string added;
    std::vector<std::string> missing;
    for (const auto& [key, value] : wanted) {
        bool present = false;
        for (const auto& member : scanned->members) {
            if (member.key != key) continue;
            present = true;
            edits.push_back({member.valueBegin, {member.valueEnd - member.valueBegin, value}});
        }
        if (!present) missing.push_back("\"" + key + "\": " + value);
    }
    for (std::size_t n = 0; n < missing.size(); ++n) {
        const bool last = n + 1 == missing.size();
        added += "\n" + scanned->indent + missing[n] + (last && scanned->members.empty() ? "" : ",");
    }
    if (!added.empty()) {
        if (scanned->members.empty() && text.compare(scanned->openBrace + 1, 1, "}") == 0) added += "\n";
        edits.push_back({scanned->openBrace + 1, {0, added}});
    }
    // From the end, so earlier offsets stay valid.
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out = text;
    for (const auto& [at, replacement] : edits) out.replace(at, replacement.first, replacement.second);
    return out;
}

std::filesystem::path backupOf(const std::filesystem::path& file) {
    std::filesystem::path backup = file;
    backup += ".ferrowline-backup";
    return backup;
}

// Writes beside the file and renames over it, so the editor never reads a half-written file.
// The new file takes the mode of `modeFrom` (the file itself by default) when that exists.
bool writeAtomically(const std::filesystem::path& file, const std::string& content,
                     const std::filesystem::path& modeFrom = {}) {
    mode_t mode = 0666;  // narrowed by the umask for a new file
    struct stat existing {};
    const bool keepMode = ::stat((modeFrom.empty() ? file : modeFrom).c_str(), &existing) == 0;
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
    std::string text;
    const ReadOutcome read = readSettings(*file, settings, text);
    if (read == ReadOutcome::unusable) return BridgeError::unreadableSettings;

    const std::string name(appName);
    if (alreadyOptimized(settings)) {
        console_.print("🖥️ [ElectronBridge] Accessibility engine properties are already optimized for " +
                       name + ".");
        return std::nullopt;
    }
    // Only the values we need change, in the file's own text: the user's comments, key order and
    // layout stay as they were.
    std::string content;
    if (read == ReadOutcome::missing) {
        nlohmann::ordered_json fresh = nlohmann::ordered_json::object();
        fresh[ACCESSIBILITY_SUPPORT] = "on";
        fresh[SIGNAL_VOLUME] = 0;
        fresh[TERMINAL_BELL] = false;
        content = fresh.dump(4) + "\n";
    } else {
        auto edited = withSettings(
            text, {{ACCESSIBILITY_SUPPORT, "\"on\""}, {SIGNAL_VOLUME, "0"}, {TERMINAL_BELL, "false"}});
        if (!edited) return BridgeError::unreadableSettings;
        content = std::move(*edited);
    }
    // A settings file linked from a dotfiles folder stays a link: the new content goes where it
    // points, instead of a rename replacing the link with a plain file.
    std::filesystem::path target = *file;
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        target = std::filesystem::canonical(target, ec);
        if (ec) return BridgeError::writeFailed;
    }
    // The first time we change a file, its original stays beside it; later changes keep that one.
    if (read == ReadOutcome::parsed) {
        const auto backup = backupOf(*file);
        if (!std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) {
            if (!writeAtomically(backup, text, target)) return BridgeError::writeFailed;
        }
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
