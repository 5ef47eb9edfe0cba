/*
 * Starts child processes with posix_spawn and wraps each in a PosixChild that owns the parent's
 * pipe ends and a pidfd. launch builds the spawn file actions, argv and envp, spawns, then starts
 * one detached thread per child that blocks in waitpid. That thread stores the exit in an
 * ExitState shared with the PosixChild, which answers isRunning and exitStatus from it. The thread
 * then posts onExit to the executor kept in the shared Target, which the launcher's destructor
 * empties, so later exits are recorded but not posted.
 */
#include "posix/posix_process_launcher.h"

#include "runtime/executor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fl::posix {

// Where exits are reported; cleared when the launcher goes.
struct PosixProcessLauncher::Target {
    // Waiting threads hold this while they check executor and post, and the destructor holds it
    // while clearing executor, so no post can race with the launcher going away.
    std::mutex mutex;
    Executor* executor = nullptr;
};

int signalNumber(ProcessSignal signal) {
    switch (signal) {
        case ProcessSignal::terminate: return SIGTERM;
        case ProcessSignal::kill: return SIGKILL;
        case ProcessSignal::interrupt: return SIGINT;
        case ProcessSignal::hangup: return SIGHUP;
        case ProcessSignal::user1: return SIGUSR1;
    }
    return SIGTERM;
}

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct ExitState {
    std::mutex mutex;
    std::optional<ProcessExit> exit;
};

class PosixChild : public ChildProcess {
public:
    PosixChild(pid_t pid, int pidfd, int in, int out, int err, std::shared_ptr<ExitState> state)
        : pid_(pid), pidfd_(pidfd), in_(in), out_(out), err_(err), state_(std::move(state)) {}
    // Only the descriptors are closed here; the child is neither signalled nor waited for, since
    // the detached waiting thread reaps it.
    ~PosixChild() override {
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
        closeFd(pidfd_);
    }

    Pid pid() const override { return pid_; }
    bool isRunning() override { return !exitStatus(); }
    std::optional<ProcessExit> exitStatus() override {
        std::lock_guard lock(state_->mutex);
        return state_->exit;
    }

    bool sendSignal(ProcessSignal signal) override {
        if (!isRunning()) return false;
        int sig = signalNumber(signal);
        // A pidfd names this exact process, so the signal cannot reach another process that later
        // reuses the id; kill is used when pidfd_open returned -1.
        if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
        return ::kill(pid_, sig) == 0;
    }

    std::ptrdiff_t readOutput(std::span<std::uint8_t> buffer) override {
        if (out_ < 0) return -1;
        while (true) {
            ssize_t n = ::read(out_, buffer.data(), buffer.size());
            if (n >= 0) return n;
            if (errno != EINTR) return -1;
        }
    }

    std::ptrdiff_t writeInput(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(inMutex_);
        if (in_ < 0) return -1;
        // A child that closed its input must not end this process with SIGPIPE.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        ssize_t n;
        do {
            n = ::write(in_, bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EPIPE) {
            timespec zero{0, 0};
            // The failed write left a SIGPIPE pending for this thread; taking it with a zero
            // timeout keeps it from being delivered when the old mask is restored.
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return n < 0 ? -1 : n;
    }

    void closeInput() override {
        std::lock_guard lock(inMutex_);
        closeFd(in_);
    }

private:
    pid_t pid_;
    int pidfd_;
    std::mutex inMutex_;
    int in_;
    int out_;
    int err_;
    std::shared_ptr<ExitState> state_;
};

// Sets up one standard stream of the child. Returns false with errno on failure.
bool prepareStream(posix_spawn_file_actions_t* actions, StdioMode mode, int target, bool childReads, int& ourEnd,
                   int& childEnd) {
    if (mode == StdioMode::inherit) return true;
    if (mode == StdioMode::null) {
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    int fds[2];
    // Both ends are close-on-exec: dup2 in the child clears that flag only on target, so the
    // original pipe descriptors vanish at exec and our end never leaks into the child. For
    // standard input (childReads) we keep fds[1] to write and the child reads fds[0]; for output
    // it is the other way round.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ourEnd = childReads ? fds[1] : fds[0];
    childEnd = childReads ? fds[0] : fds[1];
    return posix_spawn_file_actions_adddup2(actions, childEnd, target) == 0;
}

}  // namespace

PosixProcessLauncher::PosixProcessLauncher(Executor& executor) : target_(std::make_shared<Target>()) {
    target_->executor = &executor;
}

PosixProcessLauncher::~PosixProcessLauncher() {
    std::lock_guard lock(target_->mutex);
    target_->executor = nullptr;
}

LaunchResult PosixProcessLauncher::launch(const LaunchRequest& request, std::function<void(const ProcessExit&)> onExit) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int ours[3] = {-1, -1, -1};
    int childs[3] = {-1, -1, -1};
    // Undoes everything prepared so far; prepareStream failures pass errno, while the posix_spawn
    // calls return their error code directly.
    auto fail = [&](int err) -> LaunchResult {
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 3; ++i) {
            closeFd(ours[i]);
            closeFd(childs[i]);
        }
        return PortError{"POSIX", err, std::strerror(err)};
    };
    if (!prepareStream(&actions, request.standardInput, 0, true, ours[0], childs[0]) ||
        !prepareStream(&actions, request.standardOutput, 1, false, ours[1], childs[1]) ||
        !prepareStream(&actions, request.standardError, 2, false, ours[2], childs[2])) {
        return fail(errno);
    }
    if (request.workingDirectory) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory->c_str())) return fail(rc);
    }

    std::string path = request.executable.string();
    // argv[0] is the executable path, then the request's arguments; argv points into argStore,
    // which is not changed afterwards.
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (request.environment) {
        for (const auto& [k, v] : *request.environment) envStore.push_back(k + "=" + v);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    // posix_spawn rather than posix_spawnp, so path is used as given with no PATH search; with no
    // requested environment the child gets this process's environ.
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), request.environment ? envp.data() : environ);
    if (rc != 0) return fail(rc);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's pipe ends so that reads on standard output see end of file once
    // the child has closed them.
    for (int i = 0; i < 3; ++i) closeFd(childs[i]);

    // pidfd_open runs before the waiting thread starts, so its waitpid has not yet reaped the
    // child; a failed pidfd_open leaves -1.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto state = std::make_shared<ExitState>();
    std::weak_ptr<Target> target = target_;
    std::thread([pid, state, target, onExit = std::move(onExit)] {
        int status = 0;
        // Only EINTR is retried; any other failure leaves status 0, which is reported as exit code
        // 0.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ProcessExit how;
        if (WIFSIGNALED(status)) {
            how = ProcessExit{ProcessExit::Reason::uncaughtSignal, WTERMSIG(status)};
        } else {
            how = ProcessExit{ProcessExit::Reason::exit, WEXITSTATUS(status)};
        }
        {
            // The exit is stored before onExit is posted, so isRunning already reports false when
            // onExit runs.
            std::lock_guard lock(state->mutex);
            state->exit = how;
        }
        // The weak reference lets this thread outlive the launcher; once Target is gone or its
        // executor cleared, the exit is only recorded.
        if (auto t = target.lock()) {
            std::lock_guard lock(t->mutex);
            if (t->executor && onExit) t->executor->post([onExit, how] { onExit(how); });
        }
    }).detach();
    return std::shared_ptr<ChildProcess>(std::make_shared<PosixChild>(pid, pidfd, ours[0], ours[1], ours[2], state));
}

}  // namespace fl::posix
