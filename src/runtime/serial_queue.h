#pragma once

#include "runtime/run_loop.h"

#include <string>
#include <thread>

namespace fl {

// One thread running items in FIFO order, for objects that own a queue of their own.
// Destruction runs what is already due, then joins; later timers are dropped.
class SerialQueue : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    Cancelable postAfter(Duration delay, std::function<void()> fn) override;
    TimePoint now() const override { return loop_.now(); }
    WallTime wallNow() const override { return loop_.wallNow(); }

    // Runs fn on the queue and waits for it. Must not be called from the queue itself.
    void sync(const std::function<void()>& fn);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    RunLoopExecutor loop_;
    std::thread thread_;
};

}  // namespace fl
