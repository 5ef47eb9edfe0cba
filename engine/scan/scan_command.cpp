#include "engine/scan/scan_command.h"

#include "engine/detect/text_offsets.h"
#include "engine/scan/text_decoder.h"
#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

namespace fl::scan {
namespace {

namespace fs = std::filesystem;

// Files are read in chunks and scanned in windows of this many bytes of text, each with this much
// of its neighbours' text around it, so a secret across a window's edge is found whole (a key block
// runs up to 64 KiB) and a large file never needs to fit in memory.
constexpr std::size_t READ_CHUNK = 1u << 20;
constexpr std::size_t WINDOW = 16u << 20;
constexpr std::size_t OVERLAP = 256u << 10;
// A file whose first bytes are binary is skipped at once (unless binary data is wanted).
constexpr std::size_t BINARY_HEAD = 32u << 10;
// Files scanned ahead of the one being printed, at most: finished reports wait in memory.
constexpr std::size_t MAX_AHEAD = 1024;

constexpr std::string_view USAGE =
    "usage: ferrowline-scan [--json] [--binary] [PATH...]\n"
    "Scans regular files, folders (recursively) or standard input (no PATH, or \"-\") for secrets.\n"
    "  --json    one JSON report on standard output\n"
    "  --binary  also report findings in data that is not text\n"
    "Exit status: 0 nothing found, 1 secrets found, 2 error (unreadable path, not a regular file,\n"
    "bad option, output not written).\n";

struct Options {
    bool json = false;
    bool binary = false;
    std::vector<std::string> paths;
};

// One file's share of the report; files are scanned in parallel and their shares printed in order.
struct FileReport {
    std::string plain;
    nlohmann::json findings = nlohmann::json::array();
    std::vector<std::pair<std::string, std::string>> errors;  // path, message
    std::size_t found = 0;
};

// A name as `ls -b` prints it: backslash escapes for blanks, backslashes and control characters,
// octal for bytes that are not UTF-8, so one finding is one line and ": " only ever ends the name.
std::string escapeName(std::string_view name) {
    static constexpr char OCTAL[] = "01234567";
    std::string out;
    out.reserve(name.size());
    auto octal = [&](unsigned char c) {
        out += '\\';
        out += OCTAL[c >> 6];
        out += OCTAL[(c >> 3) & 7];
        out += OCTAL[c & 7];
    };
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            const auto sequence = name.substr(i, length);
            // C1 controls (U+0080..U+009F) are escaped like C0 ones.
            const bool c1 = c == 0xC2 && sequence.size() == 2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
            if (sequence.size() == length && detect::isValidUtf8(sequence) && !c1) {
                out.append(sequence);
                i += length;
            } else {
                octal(c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case ' ': out += "\\ "; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    octal(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out;
}

// "path" as a string; a name that is not UTF-8 also gets its exact bytes in "path_base64".
void putPath(nlohmann::json& object, const std::string& path) {
    object["path"] = path;
    if (!detect::isValidUtf8(path)) {
        object["path_base64"] = base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    }
}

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
// whose own stretch holds its start. Data that turns out not to be text is reported only when asked.
class WindowedScan {
public:
    WindowedScan(const std::string& name, const detect::SecretDetector& detector, const Options& options, FileReport& report)
        : name_(name), escapedName_(escapeName(name)), detector_(detector), options_(options), report_(report) {}

    // False once the rest of the input need not be read.
    bool feed(std::string_view bytes) {
        // Like grep, the head decides at once: a compressed or binary file is not decoded whole only
        // to be skipped.
        if (headLeft_ > 0) {
            const std::size_t head = std::min(headLeft_, bytes.size());
            decoder_.push(bytes.substr(0, head), buffer_);
            bytes.remove_prefix(head);
            headLeft_ -= head;
            if (!options_.binary && looksBinary(decoder_.stats())) {
                skipped_ = true;
                buffer_.clear();
                return false;
            }
        }
        decoder_.push(bytes, buffer_);
        while (!skipped_ && buffer_.size() >= ownFrom_ + WINDOW + OVERLAP) scanWindow(false);
        return !skipped_;
    }
    void finish() {
        if (skipped_) return;
        decoder_.finish(buffer_);
        scanWindow(true);
    }

private:
    void scanWindow(bool final) {
        // Judged on everything read so far: a file that starts as text and turns binary stops there.
        if (!options_.binary && looksBinary(decoder_.stats())) {
            skipped_ = true;
            buffer_.clear();
            return;
        }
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
            if (options_.json) {
                nlohmann::json finding{{"line", line},
                                       {"column", column},
                                       {"detector", f.entry->id},
                                       {"label", detect::labelName(f.entry->label)},
                                       {"masked", masked}};
                putPath(finding, name_);
                report_.findings.push_back(std::move(finding));
            } else {
                auto& out = report_.plain;
                out += escapedName_;
                out += ':';
                out += std::to_string(line);
                out += ':';
                out += std::to_string(column);
                out += ": ";
                out += f.entry->id;
                out += ' ';
                out += detect::labelName(f.entry->label);
                out += ' ';
                out += masked;
                out += '\n';
            }
        }
    }

    const std::string& name_;
    std::string escapedName_;
    const detect::SecretDetector& detector_;
    const Options& options_;
    FileReport& report_;
    TextDecoder decoder_;
    std::string buffer_;       // decoded text not yet dropped
    std::size_t ownFrom_ = 0;  // where in buffer_ the next window's own stretch begins
    Position base_;            // position of buffer_[0]
    bool skipped_ = false;
    std::size_t headLeft_ = BINARY_HEAD;  // bytes until the head is judged
};

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

// Only regular files are read: a pipe or a device named as a file would block or never end. The
// check is made again on what was opened, which a rename in between cannot get past.
int openRegularFile(const std::string& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        problem = errnoText(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = std::string(kindOf(st.st_mode)) + ", not a regular file; skipped";
        ::close(fd);
        return -1;
    }
    return fd;
}

void scanFile(const std::string& path, const detect::SecretDetector& detector, const Options& options, FileReport& report) {
    std::string problem;
    const int fd = openRegularFile(path, problem);
    if (fd < 0) {
        report.errors.emplace_back(path, problem);
        return;
    }
    thread_local std::string chunk;
    chunk.resize(READ_CHUNK);
    WindowedScan scan(path, detector, options, report);
    bool more = true;
    while (more) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            report.errors.emplace_back(path, "read error: " + errnoText(errno));
            ::close(fd);
            return;
        }
        if (n == 0) break;
        more = scan.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    scan.finish();
}

void scanStream(std::istream& in, const detect::SecretDetector& detector, const Options& options, FileReport& report) {
    static const std::string NAME = "<stdin>";
    WindowedScan scan(NAME, detector, options, report);
    std::string chunk(READ_CHUNK, '\0');
    bool more = true;
    while (more && (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)) {
        more = scan.feed(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) {
        report.errors.emplace_back(NAME, "read error");
        return;
    }
    scan.finish();
}

bool isMetadata(const fs::path& dir) {
    const auto name = dir.filename();
    return name == ".git" || name == ".hg" || name == ".svn";
}

// One unit of work, in report order: a file, standard input, or an error found while walking.
struct Job {
    enum class Kind { file, standardInput, error } kind;
    std::string path;
    std::string error;
};

// Symbolic links are not followed inside folders (no loops, nothing outside the tree);
// version-control metadata is not source; only regular files are read. A folder that cannot be
// read is reported and the walk goes on with the rest.
void collectFiles(const fs::path& root, std::vector<Job>& jobs) {
    std::vector<fs::path> pending{root};
    std::vector<std::string> files;
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) {
            jobs.push_back({Job::Kind::error, dir.string(), ec.message()});
            continue;
        }
        for (; it != end; it.increment(ec)) {
            const auto& entry = *it;
            std::error_code typeError;
            if (entry.is_symlink(typeError)) continue;
            if (entry.is_directory(typeError)) {
                if (!isMetadata(entry.path())) pending.push_back(entry.path());
            } else if (entry.is_regular_file(typeError)) {
                files.push_back(entry.path().string());
            }
        }
        if (ec) jobs.push_back({Job::Kind::error, dir.string(), ec.message()});
    }
    std::sort(files.begin(), files.end());
    for (auto& file : files) jobs.push_back({Job::Kind::file, std::move(file), {}});
}

void planPath(const std::string& arg, std::vector<Job>& jobs) {
    if (arg == "-") {
        jobs.push_back({Job::Kind::standardInput, "<stdin>", {}});
        return;
    }
    struct stat st {};
    if (::stat(arg.c_str(), &st) != 0) {
        const int error = errno;
        jobs.push_back({Job::Kind::error, arg, error == ENOENT ? "no such file or directory" : errnoText(error)});
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        collectFiles(arg, jobs);
    } else if (S_ISREG(st.st_mode)) {
        jobs.push_back({Job::Kind::file, arg, {}});
    } else {
        // Never opened: opening a device or a pipe can block or have effects of its own.
        jobs.push_back({Job::Kind::error, arg, std::string(kindOf(st.st_mode)) + ", not a regular file; skipped"});
    }
}

unsigned workerCount(std::size_t jobs) {
    // The cores this process may run on (taskset, cgroup cpusets), not all the machine has.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    cores = std::max(1u, cores);
    return static_cast<unsigned>(std::min<std::size_t>(cores, jobs));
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
        } else if (!endOfOptions && arg == "--binary") {
            options.binary = true;
        } else if (!endOfOptions && (arg == "--help" || arg == "-h")) {
            out << USAGE << std::flush;
            if (!out) {
                err << "ferrowline-scan: cannot write to standard output\n";
                return EXIT_ERROR;
            }
            return EXIT_CLEAN;
        } else if (!endOfOptions && arg == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            err << "ferrowline-scan: unknown option " << escapeName(arg) << '\n' << USAGE;
            return EXIT_ERROR;
        } else {
            options.paths.push_back(arg);
        }
    }
    if (options.paths.empty()) options.paths.push_back("-");

    std::vector<Job> jobs;
    for (const auto& path : options.paths) planPath(path, jobs);

    // Workers take jobs in order; this thread prints each job's report as soon as it and every
    // earlier one are done, so the output does not depend on the number of cores.
    std::vector<std::optional<FileReport>> done(jobs.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t printed = 0;
    bool cancelled = false;
    std::atomic<std::size_t> next{0};
    std::mutex stdinMutex;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= jobs.size()) return;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return cancelled || i < printed + MAX_AHEAD; });
                if (cancelled) return;
            }
            FileReport report;
            const Job& job = jobs[i];
            if (job.kind == Job::Kind::file) {
                scanFile(job.path, detector, options, report);
            } else if (job.kind == Job::Kind::standardInput) {
                std::lock_guard lock(stdinMutex);
                scanStream(in, detector, options, report);
            } else {
                report.errors.emplace_back(job.path, job.error);
            }
            {
                std::lock_guard lock(mutex);
                done[i] = std::move(report);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    const unsigned count = workerCount(jobs.size());
    for (unsigned k = 0; k < count; ++k) workers.emplace_back(work);

    nlohmann::json findings = nlohmann::json::array(), errors = nlohmann::json::array();
    std::size_t found = 0, failures = 0;
    bool writeFailed = false;
    int writeError = 0;
    for (std::size_t i = 0; i < jobs.size() && !writeFailed; ++i) {
        FileReport report;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done[i].has_value(); });
            report = std::move(*done[i]);
            done[i].reset();
            printed = i + 1;
        }
        changed.notify_all();
        found += report.found;
        for (const auto& [path, message] : report.errors) {
            ++failures;
            err << "ferrowline-scan: " << escapeName(path) << ": " << message << '\n';
            if (options.json) {
                nlohmann::json error{{"error", message}};
                putPath(error, path);
                errors.push_back(std::move(error));
            }
        }
        if (options.json) {
            for (auto& finding : report.findings) findings.push_back(std::move(finding));
        } else if (!report.plain.empty()) {
            errno = 0;
            out.write(report.plain.data(), static_cast<std::streamsize>(report.plain.size()));
            if (!out) {
                writeFailed = true;
                writeError = errno;
            }
        }
    }
    if (writeFailed) {
        std::lock_guard lock(mutex);
        cancelled = true;
    }
    changed.notify_all();
    for (auto& worker : workers) worker.join();

    if (!writeFailed) {
        errno = 0;
        if (options.json) {
            // A name that is not UTF-8 is written with U+FFFD in "path" (its bytes are in "path_base64").
            out << nlohmann::json{{"findings", findings}, {"errors", errors}}.dump(2, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace)
                << '\n';
        }
        out.flush();
        if (!out) {
            writeFailed = true;
            writeError = errno;
        }
    }
    if (writeFailed) {
        err << "ferrowline-scan: cannot write the report: " << (writeError ? errnoText(writeError) : "output error")
            << '\n';
        return EXIT_ERROR;
    }
    if (failures > 0) return EXIT_ERROR;
    return found > 0 ? EXIT_FOUND : EXIT_CLEAN;
}

}  // namespace fl::scan
