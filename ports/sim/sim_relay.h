#pragma once

#include "ports/process_table.h"
#include "ports/submission_listener.h"
#include "runtime/executor.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fl::sim {

// The processes of the virtual session, as a test lists them.
class SimProcessTable : public ProcessTable {
public:
    std::optional<ProcessFacts> facts(Pid pid) override;
    void add(ProcessFacts facts) { processes_[facts.pid] = std::move(facts); }
    // A process leading its own group, with no terminal foreground group until the test sets one.
    void add(Pid pid, Pid parent, std::string name, std::uint32_t uid, std::uint64_t startTime = 1) {
        add(ProcessFacts{pid, parent, pid, pid, uid, startTime, std::move(name)});
    }
    // A listed process, for the test to change what it reports.
    ProcessFacts& at(Pid pid) { return processes_.at(pid); }
    void remove(Pid pid) { processes_.erase(pid); }

private:
    std::map<Pid, ProcessFacts> processes_;
};

// The submission socket without a socket: a test hands frames in as a peer would.
class SimSubmissionListener : public SubmissionListener {
public:
    explicit SimSubmissionListener(Executor& executor) : executor_(executor) {}
    bool listen(const std::string& socketPath, Handler handler) override;
    void close() override;

    // Delivers one frame on the executor, as the socket does; false when nobody listens.
    bool deliver(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply);
    const std::optional<std::string>& path() const { return path_; }
    // Makes the next `listen` fail (the place is taken or unusable).
    bool refuseListening = false;

private:
    Executor& executor_;
    std::optional<std::string> path_;
    Handler handler_;
};

}  // namespace fl::sim
