#include "engine/scan/scan_command.h"

#include "engine/detect/text_offsets.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace fl::scan {
namespace {

namespace fs = std::filesystem;

// Larger files are skipped with a note: secrets live in text, not in disk images.
constexpr std::uintmax_t MAX_FILE_BYTES = 64ull << 20;
constexpr std::size_t BINARY_PROBE = 8192;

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

// Whole stream into memory; false on a read error.
bool readAll(std::istream& in, std::string& content) {
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) content.append(buffer, static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

bool isBinary(std::string_view content) {
    return content.substr(0, BINARY_PROBE).find('\0') != std::string_view::npos;
}

void scanText(const std::string& name, std::string_view content, const detect::SecretDetector& detector,
              bool json, std::ostream& out, Report& report) {
    const auto findings = detector.detect(content);
    if (findings.empty()) return;
    std::vector<std::size_t> starts;
    for (const auto& f : findings) starts.push_back(f.start);
    const auto positions = detect::lineColumns(content, starts);
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const auto& f = findings[i];
        const std::string masked = maskSecret(content.substr(f.start, f.end - f.start), f.entry->label);
        ++report.found;
        if (json) {
            report.findings.push_back({{"path", name},
                                       {"line", positions[i].line},
                                       {"column", positions[i].column},
                                       {"detector", f.entry->id},
                                       {"label", detect::labelName(f.entry->label)},
                                       {"masked", masked}});
        } else {
            out << name << ':' << positions[i].line << ':' << positions[i].column << ": " << f.entry->id << ' '
                << detect::labelName(f.entry->label) << ' ' << masked << '\n';
        }
    }
}

void addError(const std::string& path, const std::string& message, bool json, std::ostream& err, Report& report) {
    ++report.failures;
    if (json) report.errors.push_back({{"path", path}, {"error", message}});
    err << "ferrowline-scan: " << path << ": " << message << '\n';
}

void scanFile(const fs::path& path, const detect::SecretDetector& detector, bool json, std::ostream& out,
              std::ostream& err, Report& report) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        addError(path.string(), ec.message(), json, err, report);
        return;
    }
    if (size > MAX_FILE_BYTES) {
        err << "ferrowline-scan: " << path.string() << ": skipped (larger than 64 MiB)\n";
        return;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        addError(path.string(), "cannot open", json, err, report);
        return;
    }
    std::string content;
    if (!readAll(file, content)) {
        addError(path.string(), "read error", json, err, report);
        return;
    }
    if (isBinary(content)) return;
    scanText(path.string(), content, detector, json, out, report);
}

void scanPath(const std::string& arg, const detect::SecretDetector& detector, bool json, std::ostream& out,
              std::ostream& err, Report& report) {
    std::error_code ec;
    const fs::path path(arg);
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        addError(arg, "no such file or directory", json, err, report);
        return;
    }
    if (!fs::is_directory(status)) {
        scanFile(path, detector, json, out, err, report);
        return;
    }
    // Symbolic links are not followed inside folders (no loops, nothing outside the tree);
    // version-control metadata is not source.
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
    if (ec) {
        addError(arg, ec.message(), json, err, report);
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            addError(it->path().string(), ec.message(), json, err, report);
            ec.clear();
            continue;
        }
        const auto& entry = *it;
        if (entry.is_symlink()) continue;
        if (entry.is_directory() && (entry.path().filename() == ".git" || entry.path().filename() == ".hg" ||
                                     entry.path().filename() == ".svn")) {
            it.disable_recursion_pending();
            continue;
        }
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) scanFile(file, detector, json, out, err, report);
}

}  // namespace

std::string maskSecret(std::string_view secret, detect::Label label) {
    if (label == detect::Label::password) return "********";
    const std::size_t keep = secret.size() >= 16 ? 4 : 0;
    std::string masked(secret.substr(0, keep));
    masked += "****";
    masked += " (" + std::to_string(secret.size()) + " chars)";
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
            std::string content;
            if (!readAll(in, content)) {
                addError("<stdin>", "read error", options.json, err, report);
                continue;
            }
            scanText("<stdin>", content, detector, options.json, out, report);
        } else {
            scanPath(path, detector, options.json, out, err, report);
        }
    }
    if (options.json) {
        out << nlohmann::json{{"findings", report.findings}, {"errors", report.errors}}.dump(2) << '\n';
    }
    if (report.failures > 0) return EXIT_ERROR;
    return report.found > 0 ? EXIT_FOUND : EXIT_CLEAN;
}

}  // namespace fl::scan
