#pragma once

#include "ports/input_tap.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace fl::sim::testing {

// Installs a tap the way the input monitor does: created on the caller's thread, then attached,
// enabled and run on a thread of its own; stopped by detaching and releasing.
class TapHarness {
public:
    TapHarness(InputTap& port, InputEventMask mask, TapCallback callback) : port_(port) {
        auto id = port_.createTap(mask, std::move(callback));
        if (!id) return;
        id_ = *id;
        thread_ = std::thread([this] {
            port_.attachToCurrentThread(id_, [this](TapLoopActivity a) {
                std::lock_guard lock(mutex_);
                activities_.push_back(a);
            });
            port_.setTapEnabled(id_, true);
            port_.runCurrentThreadLoop(id_);
        });
    }
    ~TapHarness() { stop(); }

    bool created() const { return id_ != 0; }
    TapId id() const { return id_; }
    void stop() {
        if (!thread_.joinable()) return;
        port_.detachFromLoop(id_);
        thread_.join();
        port_.setTapEnabled(id_, false);
        port_.releaseTap(id_);
    }
    std::vector<TapLoopActivity> activities() const {
        std::lock_guard lock(mutex_);
        return activities_;
    }

private:
    InputTap& port_;
    TapId id_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<TapLoopActivity> activities_;
};

}  // namespace fl::sim::testing
