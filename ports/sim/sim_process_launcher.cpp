/*
 * Simulates child processes: the launcher matches each launch request against queued
 * per-executable scripts and creates a SimChildProcess that the test then drives. Each child
 * guards its pipes, signals and exit state with one mutex, and a condition variable wakes readers
 * blocked in readOutput when output arrives, output closes or the child exits. Every way of ending
 * a child goes through finish, which takes effect once, closes output and posts the exit callback
 * to the executor.
 */
#include "sim/sim_process_launcher.h"

#include "runtime/executor.h"

#include <algorithm>
#include <filesystem>

namespace fl::sim {

SimChildProcess::SimChildProcess(Pid pid, LaunchRequest request, Executor& executor,
                                 std::function<void(const ProcessExit&)> onExit, bool exitsOnTerminate)
    : pid_(pid), request_(std::move(request)), executor_(executor), onExit_(std::move(onExit)),
      exitsOnTerminate_(exitsOnTerminate) {}

bool SimChildProcess::isRunning() {
    std::lock_guard lock(mutex_);
    return !exit_;
}

std::optional<ProcessExit> SimChildProcess::exitStatus() {
    std::lock_guard lock(mutex_);
    return exit_;
}

void SimChildProcess::finish(ProcessExit how) {
    // The callback is moved out under the lock, so a second finish finds exit_ set and returns
    // before reaching it.
    std::function<void(const ProcessExit&)> onExit;
    {
        std::lock_guard lock(mutex_);
        // Only the first finish counts; later exit, exitBySignal or kill calls are ignored.
        if (exit_) return;
        exit_ = how;
        // Exiting also ends output, so blocked readers wake, drain what is left, then see 0.
        outputClosed_ = true;
        onExit = std::move(onExit_);
    }
    outputReady_.notify_all();
    // Posted rather than called inline, so the exit callback runs on the executor even when a test
    // ends the child from another thread.
    if (onExit) executor_.post([onExit, how] { onExit(how); });
}

bool SimChildProcess::sendSignal(ProcessSignal signal) {
    {
        std::lock_guard lock(mutex_);
        // Signals to an exited child are refused and not recorded.
        if (exit_) return false;
        signals_.push_back(signal);
    }
    // Every accepted signal is recorded; only kill, or terminate when the script allows it, also
    // ends the child.
    if (signal == ProcessSignal::kill) {
        finish(ProcessExit{ProcessExit::Reason::uncaughtSignal, 9});
    } else if (signal == ProcessSignal::terminate && exitsOnTerminate_) {
        finish(ProcessExit{ProcessExit::Reason::uncaughtSignal, 15});
    }
    return true;
}

std::ptrdiff_t SimChildProcess::readOutput(std::span<std::uint8_t> buffer) {
    // Without piped standard output there is nothing to read, so -1 returns at once without
    // blocking.
    if (request_.standardOutput != StdioMode::pipe) return -1;
    std::unique_lock lock(mutex_);
    // Blocks the caller until bytes arrive or output closes; once closed with nothing buffered it
    // returns 0 as end of file.
    outputReady_.wait(lock, [&] { return !output_.empty() || outputClosed_; });
    // Example: 10 buffered bytes and a 4-byte buffer return 4 and leave 6 for the next read.
    std::size_t n = std::min(buffer.size(), output_.size());
    std::copy_n(output_.begin(), n, buffer.begin());
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<std::ptrdiff_t>(n);
}

std::ptrdiff_t SimChildProcess::writeInput(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Besides non-piped input, writes fail with -1 once input is closed or the child has exited.
    if (request_.standardInput != StdioMode::pipe || inputClosed_ || exit_) return -1;
    input_.append(bytes.begin(), bytes.end());
    return static_cast<std::ptrdiff_t>(bytes.size());
}

void SimChildProcess::closeInput() {
    std::lock_guard lock(mutex_);
    inputClosed_ = true;
}

void SimChildProcess::writeOutput(const std::string& bytes) {
    {
        std::lock_guard lock(mutex_);
        // Output written after closeOutput or exit is dropped.
        if (outputClosed_) return;
        output_.insert(output_.end(), bytes.begin(), bytes.end());
    }
    outputReady_.notify_all();
}

void SimChildProcess::closeOutput() {
    {
        std::lock_guard lock(mutex_);
        outputClosed_ = true;
    }
    outputReady_.notify_all();
}

void SimChildProcess::exit(int code) { finish(ProcessExit{ProcessExit::Reason::exit, code}); }

void SimChildProcess::exitBySignal(int signalNumber) {
    finish(ProcessExit{ProcessExit::Reason::uncaughtSignal, signalNumber});
}

std::vector<ProcessSignal> SimChildProcess::signalsReceived() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

bool SimChildProcess::inputClosed() const {
    std::lock_guard lock(mutex_);
    return inputClosed_;
}

std::string SimChildProcess::inputWritten() const {
    std::lock_guard lock(mutex_);
    return input_;
}

LaunchResult SimProcessLauncher::launch(const LaunchRequest& request, std::function<void(const ProcessExit&)> onExit) {
    std::unique_lock lock(mutex_);
    // Recorded before matching, so failed launches still appear in launchRequests.
    requests_.push_back(request);
    std::optional<SimProcessScript> script;
    // Tries the full path first, then the bare file name, and each script is used once. Example:
    // with scripts under both "/usr/bin/tool" and "tool", launching /usr/bin/tool takes the
    // full-path one.
    for (const auto& key : {request.executable.string(), request.executable.filename().string()}) {
        auto it = scripts_.find(key);
        // An emptied queue is skipped so the file-name key can still match.
        if (it != scripts_.end() && !it->second.empty()) {
            script = std::move(it->second.front());
            it->second.pop_front();
            break;
        }
    }
    if (!script) {
        std::error_code ec;
        // Unscripted launches succeed only if the executable exists on disk, and then behave as a
        // default script.
        if (!std::filesystem::exists(request.executable, ec)) {
            return PortError{"POSIX", 2, "No such file or directory"};
        }
        script = SimProcessScript{};
    }
    // A scripted launchError fails the launch before a pid is used.
    if (script->launchError) return *script->launchError;
    // Pids count up from nextPid_ under the launcher's lock.
    auto child = std::make_shared<SimChildProcess>(nextPid_++, request, executor_, std::move(onExit),
                                                   script->exitsOnTerminate);
    children_.push_back(child);
    // Released before writing initial output, which takes the child's own mutex.
    lock.unlock();
    if (!script->initialOutput.empty()) child->writeOutput(script->initialOutput);
    return std::shared_ptr<ChildProcess>(child);
}

void SimProcessLauncher::script(const std::string& executable, SimProcessScript script) {
    std::lock_guard lock(mutex_);
    scripts_[executable].push_back(std::move(script));
}

std::vector<std::shared_ptr<SimChildProcess>> SimProcessLauncher::children() const {
    std::lock_guard lock(mutex_);
    return children_;
}

std::shared_ptr<SimChildProcess> SimProcessLauncher::lastChild() const {
    std::lock_guard lock(mutex_);
    return children_.empty() ? nullptr : children_.back();
}

std::vector<LaunchRequest> SimProcessLauncher::launchRequests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace fl::sim
