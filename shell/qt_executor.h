#pragma once

#include "runtime/executor.h"

#include <QObject>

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

private:
    QObject context_;
};

}  // namespace fl::shell
