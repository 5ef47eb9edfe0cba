#pragma once

#include "ports/input_tap.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace fl::sim {

// Where tap callbacks run.
enum class TapDelivery {
    // On the thread that simulates the input (the test's thread): deterministic, no waiting.
    // The tap thread only parks in runCurrentThreadLoop.
    synchronous,
    // On the tap thread inside runCurrentThreadLoop, as on a real desktop; the simulating
    // thread waits for the verdict.
    tapThread,
};

// The input tap of the virtual desktop. Every event reaching a tap is preceded by an
// afterWaiting loop notice, as a real loop wakes up for each event. Injected events never come
// here. Several taps run in creation order; the first swallow ends the chain.
class SimInputTap : public InputTap {
public:
    explicit SimInputTap(TapDelivery delivery = TapDelivery::synchronous) : delivery_(delivery) {}
    ~SimInputTap() override;

    std::optional<TapId> createTap(InputEventMask mask, TapCallback callback) override;
    void attachToCurrentThread(TapId tap, TapLoopObserver observer) override;
    void setTapEnabled(TapId tap, bool enabled) override;
    void runCurrentThreadLoop(TapId tap) override;
    void detachFromLoop(TapId tap) override;
    void releaseTap(TapId tap) override;
    // Kept for inspection only: the sim sees every event, so the filter never hides one.
    void setInterestFilter(TapId tap, TapInterestFilter filter) override;

    // ---- knobs ---------------------------------------------------------------------------
    void setDelivery(TapDelivery delivery);
    // False: createTap fails, as without the input-monitoring permission.
    void setCreationAllowed(bool allowed);
    // In tapThread mode, a callback slower than this (real time) gets its tap switched off:
    // the event passes and the tap receives a tapDisabledByTimeout notice.
    void setCallbackTimeLimit(Duration limit);
    // Waits (real time) until some tap is enabled and its loop runs (entry already reported).
    bool waitUntilListening(Duration realLimit);
    // The system switches every enabled tap off and tells it so (notice type
    // tapDisabledByTimeout or tapDisabledByUserInput).
    void simulateTapDisabled(InputEventType notice);
    // The tap loops wake `count` times without an event.
    void simulateLoopWakes(int count);
    bool isEnabled(TapId tap) const;
    // What the installed interest filter says about `pid`; nothing when none is installed.
    std::optional<bool> interestedIn(TapId tap, Pid pid) const;
    bool isLoopRunning(TapId tap) const;
    // Taps created and not yet released.
    int liveTapCount() const;
    int createdTapCount() const;

    // The desktop's side: runs the enabled taps on a user event.
    TapVerdict dispatchUserEvent(const InputEvent& event);

private:
    struct Tap;
    std::shared_ptr<Tap> find(TapId id) const;
    // Runs fn where the tap's callbacks run; false when it did not finish in time.
    bool runOnTap(const std::shared_ptr<Tap>& tap, const std::function<void()>& fn);

    mutable std::mutex mutex_;
    TapDelivery delivery_;
    bool creationAllowed_ = true;
    Duration timeLimit_ = std::chrono::seconds(5);
    TapId nextId_ = 1;
    int created_ = 0;
    std::map<TapId, std::shared_ptr<Tap>> taps_;
    std::condition_variable listening_;
};

}  // namespace fl::sim
