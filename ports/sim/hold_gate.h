#pragma once

#include "runtime/clock.h"
#include "runtime/task.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace fl::sim {

// A point where the sim can hold calls until the test lets them go, to freeze a platform answer
// (a keychain lookup, an accessibility query) at a chosen moment. Open by default.
// Synchronous calls block their thread while the gate is closed; asynchronous calls suspend
// their task and resume on its executor once opened.
class HoldGate {
public:
    void close();
    // Lets every held call go and keeps the gate open.
    void open();
    // Lets exactly the calls held now go; the gate stays closed for later ones.
    void releaseHeld();
    bool isClosed() const;
    // Calls waiting at the gate right now.
    int heldCount() const;
    // Waits (real time) until at least `n` calls are held; for calls coming from other threads.
    bool waitUntilHeld(int n, Duration realLimit);

    // Used by the ports at the held point.
    void passBlocking();
    Task<void> pass();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::uint64_t generation_ = 0;  // bumped by every release
    int blockedCount_ = 0;
    std::vector<std::function<void(bool)>> suspended_;
};

}  // namespace fl::sim
