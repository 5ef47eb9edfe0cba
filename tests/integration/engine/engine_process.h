#pragma once

// Runs a real executable with piped stdin/stdout and stderr captured to a file.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fl::testing {

class ChildProcess {
public:
    // `env` entries "NAME=value" are added to (or replace) the test's own environment; a bare "NAME"
    // removes that variable.
    ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first stdout line (without its line feed), or nullopt on EOF or time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Everything stdout still yields until EOF (or the limit).
    std::string readRest(std::chrono::milliseconds limit);
    void writeStdin(const std::string& data);
    void closeStdin();
    void signal(int sig);
    // Exit status (or 128 + signal), or nullopt if it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string stderrText() const;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string stderrPath_;
    std::string buffer_;
    std::optional<int> status_;
};

// A fresh 64-character lower-case hex token.
std::string randomToken();
// A private temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fl::testing
