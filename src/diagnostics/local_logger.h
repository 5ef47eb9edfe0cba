#pragma once

#include "runtime/serial_queue.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fl {

enum class LogLevel { debug, info, warn, error };

// "DEBUG", "INFO", "WARN", "ERROR": the level as written in the log file.
std::string_view logLevelText(LogLevel level);

// The persistent, size-bounded log file for the few subsystems whose failures matter after the
// fact. Lines are appended on the logger's own queue, in call order; callers never wait.
// The file is rotated once it reaches 5 MiB, keeping one previous generation ("ferrowline.log.1").
// A deleted folder is recreated on the next line. Folder 0700, files 0600.
class LocalLogger {
public:
    static constexpr std::uint64_t maxFileSizeBytes = 5242880;
    static constexpr std::string_view QUEUE_LABEL = "com.mornvale.Ferrowline.LocalLogger";
    static constexpr std::string_view LOG_FILE_NAME = "ferrowline.log";
    static constexpr std::string_view ROTATED_FILE_NAME = "ferrowline.log.1";

    // The "Logs" folder inside the application's data folder.
    static std::filesystem::path directoryIn(const std::filesystem::path& dataDirectory) {
        return dataDirectory / "Logs";
    }

    // Makes sure the folder exists before returning (reporting on standard error when it cannot).
    explicit LocalLogger(std::filesystem::path logDirectory);
    // Writes everything logged so far, then stops the queue.
    ~LocalLogger() = default;
    LocalLogger(const LocalLogger&) = delete;
    LocalLogger& operator=(const LocalLogger&) = delete;

    // Any thread; returns at once. The line is stamped and written later on the queue.
    void log(std::string message, LogLevel level, std::string category);
    // Waits until every line logged before this call is on disk (tests, shutdown). Not from the queue.
    void flush();

    const std::filesystem::path& logDirectoryURL() const { return logDirectoryURL_; }
    const std::filesystem::path& logFileURL() const { return logFileURL_; }
    const std::filesystem::path& rotatedFileURL() const { return rotatedFileURL_; }

private:
    // The rest run on the queue only.
    void ensureDirectory();
    void rotateIfNeeded();
    void write(const std::string& line);
    bool appendTo(const std::string& line);
    bool createWith(const std::string& line);

    std::filesystem::path logDirectoryURL_;
    std::filesystem::path logFileURL_;
    std::filesystem::path rotatedFileURL_;
    bool appendFailing_ = false;
    // Last member: destroyed first, so it drains and joins while the fields above still exist.
    SerialQueue queue_;
};

}  // namespace fl
