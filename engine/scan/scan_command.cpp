#include "engine/scan/scan_command.h"

#include "engine/detect/text_offsets.h"
#include "engine/scan/text_decoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace fl::scan {
namespace {

namespace fs = std::filesystem;

// Files are read in chunks and scanned in windows of this many bytes of text, each with this much
// of its neighbours' text around it, so a secret across a window's edge is found whole (a key block
// runs up to 64 KiB) and a large file never needs to fit in memory.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t WINDOW = 16u << 20;
constexpr std::size_t OVERLAP = 256u << 10;

constexpr std::string_view USAGE =
    "usage: ferrowline-scan [--json] [PATH...]\n"
    "Scans files, folders (recursively) or standard input (no PATH, or \"-\") for secrets.\n"
    "Exit status: 0 nothing found, 1 secrets found, 2 error.\n";

struct Report {
    nlohmann::json findings = nlohmann::json::array();
    nlohmann::json errors = nlohmann::json::array();
    std::size_t found = 0;
    std::size_t failures = 0;
};

struct Options {
    bool json = false;
    std::vector<std::string> paths;
};

// Line and column of the first byte of the text still held, carried from window to window.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;

    void advance(std::string_view text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;
            if (c == '\n' || c == '\r') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
    }
};

// Feeds decoded text to the detector window by window and reports each finding once, in the window
// whose own stretch holds its start.
class WindowedScan {
public:
    WindowedScan(std::string name, const detect::SecretDetector& detector, bool json, std::ostream& out, Report& report)
        : name_(std::move(name)), detector_(detector), json_(json), out_(out), report_(report) {}

    void feed(std::string_view bytes) {
        decoder_.push(bytes, buffer_);
        while (buffer_.size() >= ownFrom_ + WINDOW + OVERLAP) scanWindow(false);
    }
    void finish() {
        decoder_.finish(buffer_);
        scanWindow(true);
    }

private:
    void scanWindow(bool final) {
        const std::size_t textEnd = final ? buffer_.size() : detect::charBoundaryAtOrBefore(buffer_, ownFrom_ + WINDOW + OVERLAP);
        const std::size_t ownTo = final ? buffer_.size() : detect::charBoundaryAtOrBefore(buffer_, ownFrom_ + WINDOW);
        const std::string_view text(buffer_.data(), textEnd);
        report(text, ownFrom_, ownTo);
        if (final) return;
        std::size_t drop = detect::charBoundaryAtOrBefore(buffer_, ownTo - OVERLAP);
        // Never between the CR and LF of one line end.
        if (drop > 0 && buffer_[drop - 1] == '\r' && buffer_[drop] == '\n') ++drop;
        base_.advance(std::string_view(buffer_).substr(0, drop));
        buffer_.erase(0, drop);
        ownFrom_ = ownTo - drop;
    }

    void report(std::string_view text, std::size_t ownFrom, std::size_t ownTo) {
        std::vector<detect::Finding> findings;
        for (const auto& f : detector_.detect(text)) {
            if (f.start >= ownFrom && f.start < ownTo) findings.push_back(f);
        }
        if (findings.empty()) return;
        std::vector<std::size_t> starts;
        for (const auto& f : findings) starts.push_back(f.start);
        const auto positions = detect::lineColumns(text, starts);
        for (std::size_t i = 0; i < findings.size(); ++i) {
            const auto& f = findings[i];
            const std::size_t line = base_.line + positions[i].line - 1;
            const std::size_t column = positions[i].line == 1 ? base_.column + positions[i].column - 1 : positions[i].column;
            const std::string masked = maskSecret(text.substr(f.start, f.end - f.start), f.entry->label);
            ++report_.found;
            if (json_) {
                report_.findings.push_back({{"path", name_},
                                            {"line", line},
                                            {"column", column},
                                            {"detector", f.entry->id},
                                            {"label", detect::labelName(f.entry->label)},
                                            {"masked", masked}});
            } else {
                out_ << name_ << ':' << line << ':' << column << ": " << f.entry->id << ' '
                     << detect::labelName(f.entry->label) << ' ' << masked << '\n';
            }
        }
    }

    std::string name_;
    const detect::SecretDetector& detector_;
    bool json_;
    std::ostream& out_;
    Report& report_;
    TextDecoder decoder_;
    std::string buffer_;      // decoded text not yet dropped
    std::size_t ownFrom_ = 0;  // where in buffer_ the next window's own stretch begins
    Position base_;            // position of buffer_[0]
};

// Streams `in` through the scanner; false on a read error.
bool scanStream(std::istream& in, const std::string& name, const detect::SecretDetector& detector, bool json,
                std::ostream& out, Report& report) {
    WindowedScan scan(name, detector, json, out, report);
    std::string chunk(READ_CHUNK, '\0');
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        scan.feed(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return false;
    scan.finish();
    return true;
}

void addError(const std::string& path, const std::string& message, bool json, std::ostream& err, Report& report) {
    ++report.failures;
    if (json) report.errors.push_back({{"path", path}, {"error", message}});
    err << "ferrowline-scan: " << path << ": " << message << '\n';
}

void scanFile(const fs::path& path, const detect::SecretDetector& detector, bool json, std::ostream& out,
              std::ostream& err, Report& report) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        addError(path.string(), std::error_code(errno, std::generic_category()).message(), json, err, report);
        return;
    }
    if (!scanStream(file, path.string(), detector, json, out, report)) addError(path.string(), "read error", json, err, report);
}

bool isMetadata(const fs::path& dir) {
    const auto name = dir.filename();
    return name == ".git" || name == ".hg" || name == ".svn";
}

// Symbolic links are not followed inside folders (no loops, nothing outside the tree);
// version-control metadata is not source. A folder that cannot be read is reported and the walk
// goes on with the rest.
void collectFiles(const fs::path& root, std::vector<fs::path>& files, bool json, std::ostream& err, Report& report) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            addError(dir.string(), ec.message(), json, err, report);
            continue;
        }
        for (; it != end; it.increment(ec)) {
            const auto& entry = *it;
            std::error_code typeError;
            if (entry.is_symlink(typeError)) continue;
            if (entry.is_directory(typeError)) {
                if (!isMetadata(entry.path())) pending.push_back(entry.path());
            } else if (entry.is_regular_file(typeError)) {
                files.push_back(entry.path());
            }
        }
        if (ec) addError(dir.string(), ec.message(), json, err, report);
    }
}

void scanPath(const std::string& arg, const detect::SecretDetector& detector, bool json, std::ostream& out,
              std::ostream& err, Report& report) {
    std::error_code ec;
    const fs::path path(arg);
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        const bool missing = !ec || ec == std::errc::no_such_file_or_directory;
        addError(arg, missing ? "no such file or directory" : ec.message(), json, err, report);
        return;
    }
    if (!fs::is_directory(status)) {
        scanFile(path, detector, json, out, err, report);
        return;
    }
    std::vector<fs::path> files;
    collectFiles(path, files, json, err, report);
    std::sort(files.begin(), files.end());
    for (const auto& file : files) scanFile(file, detector, json, out, err, report);
}

}  // namespace

std::string maskSecret(std::string_view secret, detect::Label label) {
    if (label == detect::Label::password) return "********";
    // Counted and cut in characters: a kept prefix never ends inside one.
    std::size_t characters = 0;
    std::size_t fourth = secret.size();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        if ((static_cast<unsigned char>(secret[i]) & 0xC0) == 0x80) continue;
        if (characters == 4) fourth = i;
        ++characters;
    }
    std::string masked(secret.substr(0, characters >= 16 ? fourth : 0));
    masked += "****";
    masked += " (" + std::to_string(characters) + " chars)";
    return masked;
}

int runScan(const std::vector<std::string>& args, const detect::SecretDetector& detector, std::istream& in,
            std::ostream& out, std::ostream& err) {
    Options options;
    bool endOfOptions = false;
    for (const auto& arg : args) {
        if (!endOfOptions && arg == "--json") {
            options.json = true;
        } else if (!endOfOptions && (arg == "--help" || arg == "-h")) {
            out << USAGE;
            return EXIT_CLEAN;
        } else if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            err << "ferrowline-scan: unknown option " << arg << '\n' << USAGE;
            return EXIT_ERROR;
        } else {
            options.paths.push_back(arg);
        }
    }
    if (options.paths.empty()) options.paths.push_back("-");

    Report report;
    for (const auto& path : options.paths) {
        if (path == "-") {
            if (!scanStream(in, "<stdin>", detector, options.json, out, report)) {
                addError("<stdin>", "read error", options.json, err, report);
            }
        } else {
            scanPath(path, detector, options.json, out, err, report);
        }
    }
    if (options.json) {
        // File names need not be UTF-8; the report stays valid JSON whatever they hold.
        out << nlohmann::json{{"findings", report.findings}, {"errors", report.errors}}.dump(
                   2, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
    }
    if (report.failures > 0) return EXIT_ERROR;
    return report.found > 0 ? EXIT_FOUND : EXIT_CLEAN;
}

}  // namespace fl::scan
