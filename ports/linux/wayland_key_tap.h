#pragma once

#include "ports/input_tap.h"
#include "runtime/clock.h"
#include "wayland_coverage.h"
#include "wayland_virtual_keyboard.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fl::linux_port {

struct WaylandKeyTapOptions {
    // The deadline the core's callback gets for a held Return (the key is held before it is
    // asked: Qt waits only about 100 ms for the registry's answer and then delivers the key).
    Duration replyDeadline = std::chrono::milliseconds(500);
    // Keys typed after a held Return wait for it (the verdict, or the user's answer to the prompt)
    // and follow it. They go to the app without it when no Return came: `holdLimit` after the
    // Return while the app stayed in front (a verdict that never came), or `returnedGrace` after
    // the app came back to the front (the prompt was answered without sending).
    Duration holdLimit = std::chrono::seconds(10);
    Duration returnedGrace = std::chrono::seconds(1);
    // Keys kept during one hold; past this, keys are no longer held back.
    std::size_t maxQueuedKeys = 256;
    // Each call to the accessibility bus waits no longer than this.
    Duration busTimeout = std::chrono::milliseconds(1000);
};

// The input tap for native Wayland applications, where X11 grabs reach nothing. Toolkits that
// forward their keys to the accessibility registry (GTK 3, Qt) wait for the answer of a
// synchronous keystroke listener, and a consumed key never reaches the application. The tap
// registers such a listener only while an application its interest filter accepts, and that
// runs natively on Wayland, is the active one; other applications never wait for it. A Return
// the callback swallows is held; keys typed after it are held too and follow it, in order, when
// `replayHeldReturn` types it through the virtual keyboard (which the tap lets through).
// Only key presses of Return / keypad Enter reach the callback (the core watches no other key
// on these applications); their releases follow their presses' fate.
class WaylandKeyTap : public InputTap {
public:
    WaylandKeyTap(std::shared_ptr<WaylandVirtualKeyboard> keyboard, WaylandKeyTapOptions options = {});
    ~WaylandKeyTap() override;

    std::optional<TapId> createTap(InputEventMask mask, TapCallback callback) override;
    void attachToCurrentThread(TapId tap, TapLoopObserver observer) override;
    void setTapEnabled(TapId tap, bool enabled) override;
    void runCurrentThreadLoop(TapId tap) override;
    void detachFromLoop(TapId tap) override;
    void releaseTap(TapId tap) override;
    void setInterestFilter(TapId tap, TapInterestFilter filter) override;

    // Whether a Return of `pid` is held (swallowed, not replayed yet).
    bool isHolding(Pid pid);
    // Types the held Return of `pid` (with the modifiers `flags` name held around it) and then the
    // keys typed since, in order. False when nothing is held for it or the virtual keyboard failed.
    bool replayHeldReturn(Pid pid, ModifierFlags flags = 0);
    // Types keys (press and release each) through the virtual keyboard without them reaching
    // the callback. False without a virtual keyboard.
    bool typeThrough(const std::vector<VirtualKey>& keys);

    // Waits (real time) until the listener is registered for `pid` as the active application.
    bool waitUntilListening(Pid pid, Duration limit);
    // The application the tap takes as active (0 for none known).
    Pid activePid();
    // The name an application gives itself on the accessibility bus, for those seen active.
    std::optional<std::string> applicationName(Pid pid);
    std::vector<Pid> applicationsSeen();
    // Called on the tap's thread whenever another application became active (with its pid).
    void setActivationObserver(std::function<void(Pid)> observer);
    // Called on the tap's thread with the applications on the accessibility bus when the tap
    // starts and whenever another application became active.
    void setCoverageReporter(std::function<void(const std::vector<RunningAppFacts>&)> reporter);

    struct Tap;

private:
    std::shared_ptr<Tap> find(TapId id);
    std::shared_ptr<Tap> current();

    std::shared_ptr<WaylandVirtualKeyboard> keyboard_;
    WaylandKeyTapOptions options_;
    std::mutex mutex_;
    TapId nextId_ = 1;
    std::map<TapId, std::shared_ptr<Tap>> taps_;
    std::mutex namesMutex_;
    std::map<Pid, std::string> names_;
    std::function<void(Pid)> activationObserver_;
    std::function<void(const std::vector<RunningAppFacts>&)> coverageReporter_;
    friend struct TapAccess;
};

}  // namespace fl::linux_port
