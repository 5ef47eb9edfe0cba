#pragma once

#include "ports/submission_listener.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace fl {
class Executor;
}

namespace fl::posix {

// The submission socket on a Unix-domain stream socket. One thread polls the listening socket
// and every connection; frames go to the handler on `executor`, answers come back through the
// reply from any thread. A peer of another user is dropped at accept; a peer that has not sent a
// whole frame within `frameTime`, or announces more than the protocol's bound, is dropped too.
class UnixSubmissionListener : public SubmissionListener {
public:
    struct Limits {
        std::chrono::milliseconds frameTime{2000};
        // How long a connection may wait for its answer (the user may be deciding in a prompt).
        std::chrono::milliseconds answerTime{std::chrono::minutes(15)};
        std::size_t maxConnections = 32;
    };

    explicit UnixSubmissionListener(Executor& executor);
    UnixSubmissionListener(Executor& executor, Limits limits);
    ~UnixSubmissionListener() override;
    UnixSubmissionListener(const UnixSubmissionListener&) = delete;
    UnixSubmissionListener& operator=(const UnixSubmissionListener&) = delete;

    bool listen(const std::string& socketPath, Handler handler) override;
    void close() override;

    struct Server;

private:
    Executor& executor_;
    Limits limits_;
    std::shared_ptr<Server> server_;
};

}  // namespace fl::posix
