/*
 * Registers a per-user URL scheme handler. It writes a desktop entry, then edits mimeapps.list so
 * the entry is the default for the scheme. Each file is compared with its new text and, if
 * different, replaced by renaming a sibling temporary file over it. withDefaultApplication does
 * the line-level edit and keeps every other line. systemProvidesUrlHandler tells whether the
 * executable lies under /usr.
 */
#include "url_scheme_registration.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace fl::linux_port {

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file reads as an empty string.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a sibling file and renames it over `file`, so a reader never sees half of it.
bool writeIfChanged(const fs::path& file, const std::string& text) {
    std::error_code ec;
    // When the file already holds exactly this text, nothing is written and the call succeeds.
    if (fs::exists(file, ec) && readAll(file) == text) return true;
    fs::create_directories(file.parent_path(), ec);
    // The temporary file sits in the same directory, so the rename replaces the target within one
    // filesystem.
    const fs::path temporary = file.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << text)) return false;
    }
    fs::rename(temporary, file, ec);
    return !ec;
}

// Desktop entries quote Exec arguments with double quotes; \, ", ` and $ are escaped inside. A
// path without reserved characters stays bare: simpler openers (xdg-open's generic mode, on
// desktops without a session of their own) take the first word of Exec literally, quotes included.
std::string quotedExec(const std::string& path) {
    // "/opt/fl/bin/fl" stays bare, while "/home/a b/fl" is quoted because of its space. An empty
    // path is always quoted.
    if (!path.empty() && path.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return path;
    std::string out = "\"";
    for (char c : path) {
        // Inside the quotes, each of these characters is preceded by two backslash characters; all
        // other characters are copied unchanged.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Example: "[Added Associations]\na=b" with key k and value v has no defaults group, so it becomes
// "[Added Associations]\na=b\n\n[Default Applications]\nk=v\n". The output ends every line with a
// newline.
std::string withDefaultApplication(const std::string& mimeapps, const std::string& key, const std::string& value) {
    std::vector<std::string> lines;
    std::stringstream in(mimeapps);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string entry = key + "=" + value;
    bool inDefaults = false;
    bool done = false;
    std::ptrdiff_t defaultsAt = -1;
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string& line = lines[i];
        if (!line.empty() && line.front() == '[') {
            if (inDefaults) {
                // The defaults group ended without the key, so the entry is inserted just before
                // the next group's header.
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), entry);
                done = true;
                break;
            }
            inDefaults = line == "[Default Applications]";
            if (inDefaults) defaultsAt = static_cast<std::ptrdiff_t>(i);
            continue;
        }
        // The match includes "=", so key "x-scheme-handler/fl" does not replace a line for
        // "x-scheme-handler/flx".
        if (inDefaults && line.starts_with(key + "=")) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (defaultsAt >= 0) {
            // The defaults group is the last group in the text and lacks the key, so the entry
            // goes at the end.
            lines.push_back(entry);
        } else {
            if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
            lines.emplace_back("[Default Applications]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

bool systemProvidesUrlHandler(const fs::path& executable) {
    const fs::path path = executable.lexically_normal();
    auto part = path.begin();
    // On POSIX an absolute path starts with the root "/" element. "/usr/bin/fl" is true, while
    // "/usr", "/opt/usr/fl" and "usr/bin/fl" are false.
    return path.is_absolute() && ++part != path.end() && *part == "usr" && ++part != path.end();
}

std::optional<std::string> registerUrlScheme(const fs::path& dataHome, const fs::path& configHome, const std::string& name,
                                             const std::string& scheme, const fs::path& executable) {
    const std::string mime = "x-scheme-handler/" + scheme;
    const fs::path entry = dataHome / "applications" / (name + ".desktop");
    const std::string text = "[Desktop Entry]\nType=Application\nName=Ferrowline\nExec=" + quotedExec(executable.string()) +
                             " %u\nMimeType=" + mime + ";\nNoDisplay=true\nTerminal=false\n";
    // The entry is written before the list, so mimeapps.list never names an entry that failed to
    // be written.
    if (!writeIfChanged(entry, text)) return "cannot write " + entry.string();
    const fs::path list = configHome / "mimeapps.list";
    // A missing mimeapps.list reads as empty, so a new [Default Applications] group is created.
    if (!writeIfChanged(list, withDefaultApplication(readAll(list), mime, name + ".desktop")))
        return "cannot write " + list.string();
    return std::nullopt;
}

}  // namespace fl::linux_port
