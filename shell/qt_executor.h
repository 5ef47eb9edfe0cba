#pragma once

#include "runtime/executor.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace fl::shell {

// The main executor over the Qt event loop of the thread that made it (the GUI thread). Posting
// works from any thread: the item crosses over as a queued call, then waits on a precise timer.
class QtExecutor : public Executor {
public:
    QtExecutor();
    ~QtExecutor() override;

    Cancelable postAfter(Duration delay, std::function<void()> fn) override;
    TimePoint now() const override { return MonoClock::now(); }
    WallTime wallNow() const override { return WallClock::now(); }

    // From now on runs the executor's items itself, on the calling GUI thread, instead of through
    // the Qt event loop, until `done` returns true or `deadline` passes (true when done). For the
    // moment the event loop must not be entered any more (the display is gone, and Qt ends the
    // process the next time it looks at its connection). Queued calls made before are taken over;
    // timers started on the event loop before are not.
    bool runWithoutEventLoop(const std::function<bool()>& done, TimePoint deadline);

private:
    struct Item {
        TimePoint due;
        std::uint64_t order;
        std::function<void()> fn;
    };
    void enqueue(TimePoint due, std::function<void()> fn);

    QObject context_;
    std::atomic<bool> detached_{false};
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<Item> items_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace fl::shell
