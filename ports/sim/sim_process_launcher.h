#pragma once

#include "ports/process_launcher.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fl {
class Executor;
}

namespace fl::sim {

// How the next child of one executable behaves.
struct SimProcessScript {
    std::optional<PortError> launchError{};  // launching fails with this
    std::string initialOutput{};           // written to its standard output at start
    bool exitsOnTerminate = true;          // false: ignores SIGTERM (only kill ends it)
};

// A scripted child: the test writes its output and decides when it exits.
class SimChildProcess : public ChildProcess {
public:
    SimChildProcess(Pid pid, LaunchRequest request, Executor& executor, std::function<void(const ProcessExit&)> onExit,
                    bool exitsOnTerminate);

    Pid pid() const override { return pid_; }
    bool isRunning() override;
    std::optional<ProcessExit> exitStatus() override;
    bool sendSignal(ProcessSignal signal) override;
    std::ptrdiff_t readOutput(std::span<std::uint8_t> buffer) override;
    std::ptrdiff_t writeInput(std::span<const std::uint8_t> bytes) override;
    void closeInput() override;

    // ---- the test's side -----------------------------------------------------------------
    void writeOutput(const std::string& bytes);
    // End of file on its standard output (the child keeps running).
    void closeOutput();
    void exit(int code);
    void exitBySignal(int signalNumber);
    const LaunchRequest& request() const { return request_; }
    std::vector<ProcessSignal> signalsReceived() const;
    bool inputClosed() const;
    std::string inputWritten() const;

private:
    void finish(ProcessExit how);

    const Pid pid_;
    const LaunchRequest request_;
    Executor& executor_;
    std::function<void(const ProcessExit&)> onExit_;
    const bool exitsOnTerminate_;
    mutable std::mutex mutex_;
    std::condition_variable outputReady_;
    std::deque<std::uint8_t> output_;
    bool outputClosed_ = false;
    std::optional<ProcessExit> exit_;
    std::vector<ProcessSignal> signals_;
    bool inputClosed_ = false;
    std::string input_;
};

// Launches scripted children instead of programs. Executables without a script launch when the
// file exists and fail (ENOENT-like) when it does not.
class SimProcessLauncher : public ProcessLauncher {
public:
    explicit SimProcessLauncher(Executor& executor) : executor_(executor) {}

    LaunchResult launch(const LaunchRequest& request, std::function<void(const ProcessExit&)> onExit) override;

    // Scripts the next launch of this executable (matched by full path, then by file name).
    void script(const std::string& executable, SimProcessScript script);
    std::vector<std::shared_ptr<SimChildProcess>> children() const;
    std::shared_ptr<SimChildProcess> lastChild() const;
    std::vector<LaunchRequest> launchRequests() const;

private:
    Executor& executor_;
    mutable std::mutex mutex_;
    Pid nextPid_ = 9001;
    std::map<std::string, std::deque<SimProcessScript>> scripts_;
    std::vector<std::shared_ptr<SimChildProcess>> children_;
    std::vector<LaunchRequest> requests_;
};

}  // namespace fl::sim
