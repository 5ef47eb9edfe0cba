/*
 * Appends timestamped lines to a private log file on the logger's serial queue. `log` only posts
 * the message; on the queue each line recreates the folder if it is missing, rotates the file once
 * it is too large, formats the stamp, level, category and pid, then appends to the existing file
 * or creates a new one. `appendFailing_` carries an append failure from one line to the next, so
 * standard error gets one report per run of failures. The constructor and `flush` use `sync` to
 * wait for the queue.
 */
#include "diagnostics/local_logger.h"

#include "runtime/time_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fl {

namespace {

bool pathExists(const std::filesystem::path& p) {
    struct stat st {};
    // `lstat` does not follow links, so a dangling symbolic link at the path still counts as
    // present.
    return ::lstat(p.c_str(), &st) == 0;
}

bool writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // `write` may take fewer bytes than asked; the loop resumes after a partial write and
        // retries on EINTR.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string_view logLevelText(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warn: return "WARN";
        case LogLevel::error: return "ERROR";
    }
    // Reached only for a value outside the enumerators.
    return "INFO";
}

LocalLogger::LocalLogger(std::filesystem::path logDirectory)
    : logDirectoryURL_(std::move(logDirectory)),
      logFileURL_(logDirectoryURL_ / LOG_FILE_NAME),
      rotatedFileURL_(logDirectoryURL_ / ROTATED_FILE_NAME),
      queue_(std::string(QUEUE_LABEL)) {
    // Run synchronously on the queue, so the folder exists when the constructor returns and all
    // folder work stays on the queue.
    queue_.sync([this] { ensureDirectory(); });
}

void LocalLogger::log(std::string message, LogLevel level, std::string category) {
    queue_.post([this, message = std::move(message), level, category = std::move(category)] {
        ensureDirectory();
        rotateIfNeeded();
        // The stamp is taken when the queue writes the line, not when `log` was called.
        std::string line = formatLocalMillisZone(queue_.wallNow());
        line += " [";
        line += logLevelText(level);
        line += "] [" + category + "] (pid:" + std::to_string(::getpid()) + ") " + message + "\n";
        write(line);
    });
}

void LocalLogger::flush() {
    queue_.sync([] {});
}

void LocalLogger::ensureDirectory() {
    if (pathExists(logDirectoryURL_)) return;
    // Create each missing level ourselves so that every folder we make is private whatever the umask.
    std::vector<std::filesystem::path> missing;
    // Walks upward collecting each missing level, e.g. for /a/b/Logs with only /a present it
    // collects Logs, then b. The root is its own parent, which ends the walk.
    for (auto p = logDirectoryURL_; !p.empty() && !pathExists(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Reverse order creates the outermost missing folder first, so each parent exists before its
    // child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is tolerated: the folder may appear between the check and the `mkdir`.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            std::string text = "LocalLogger: failed to create log directory: " + it->string() + ": " +
                               std::strerror(errno) + "\n";
            std::fputs(text.c_str(), stderr);
            return;
        }
        ::chmod(it->c_str(), 0700);
    }
}

void LocalLogger::rotateIfNeeded() {
    struct stat st {};
    if (::stat(logFileURL_.c_str(), &st) != 0) return;
    // Rotation starts once the file reaches 5242880 bytes; the old ".1" file is removed before the
    // rename, so one previous generation remains.
    if (static_cast<std::uint64_t>(st.st_size) < maxFileSizeBytes) return;
    ::unlink(rotatedFileURL_.c_str());
    ::rename(logFileURL_.c_str(), rotatedFileURL_.c_str());
}

void LocalLogger::write(const std::string& line) {
    if (pathExists(logFileURL_)) {
        bool ok = appendTo(line);
        // A file we cannot append to loses the line; say so once, not for every line.
        if (!ok && !appendFailing_) {
            std::string text = "LocalLogger: failed to append to " + logFileURL_.string() + ": " +
                               std::strerror(errno) + "\n";
            std::fputs(text.c_str(), stderr);
        }
        // Cleared on success, so a later failure is reported again.
        appendFailing_ = !ok;
        return;
    }
    appendFailing_ = false;
    createWith(line);  // failures are dropped: the folder may be gone for good
}

bool LocalLogger::appendTo(const std::string& line) {
    // O_APPEND places each write at the current end of the file, even when another writer appended
    // meanwhile.
    int fd = ::open(logFileURL_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeAll(fd, line);
    // `close` may change errno; restoring it lets the caller's `strerror` report the write
    // failure.
    int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

// A new file appears whole (written aside, then renamed into place), so a reader never sees it
// half-created.
bool LocalLogger::createWith(const std::string& line) {
    // The temporary file sits in the same folder, so the rename stays on one file system.
    auto temp = logDirectoryURL_ / (std::string(".") + std::string(LOG_FILE_NAME) + ".tmp");
    ::unlink(temp.c_str());
    // A leftover temporary file is unlinked first, so O_EXCL creates a fresh 0600 file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, line);
    // A failed close also fails the creation, so the temporary file is removed instead of being
    // renamed into place.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), logFileURL_.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace fl
