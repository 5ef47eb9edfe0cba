#pragma once

#include "injection_ledger.h"
#include "ports/input_tap.h"
#include "runtime/clock.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fl::linux_port {

struct LinuxInputTapOptions {
    // An event whose verdict takes longer than this is replayed by the watchdog, so the user's
    // keyboard and mouse never stay frozen; the tap is then switched off with a timeout notice.
    Duration watchdogDelay = std::chrono::milliseconds(1000);
    std::string displayName;  // empty: $DISPLAY
};

// The input tap on X11. Each tap owns a dedicated X connection, used by its loop thread.
// Return, Space and button 1 are grabbed synchronously (core passive grabs; XInput2 raw events tell
// which device produced a press) on the windows of applications the interest filter accepts (re-armed whenever the active window or the client list changes);
// Control+Alt+Super+G is grabbed on the root with exact modifiers. A pass verdict replays the
// frozen event to the focus, a swallow verdict lets it go to us only. Events this process
// injected (noted in the ledger, arriving from the XTEST device) are replayed without reaching
// the callback.
class LinuxInputTap : public InputTap {
public:
    explicit LinuxInputTap(std::shared_ptr<InjectionLedger> ledger, LinuxInputTapOptions options = {});
    ~LinuxInputTap() override;

    std::optional<TapId> createTap(InputEventMask mask, TapCallback callback) override;
    void attachToCurrentThread(TapId tap, TapLoopObserver observer) override;
    void setTapEnabled(TapId tap, bool enabled) override;
    void runCurrentThreadLoop(TapId tap) override;
    void detachFromLoop(TapId tap) override;
    void releaseTap(TapId tap) override;
    void setInterestFilter(TapId tap, TapInterestFilter filter) override;

    // Waits (real time) until the tap holds its grabs on `window` (an X window id).
    bool waitUntilGrabbed(TapId tap, unsigned long window, Duration limit);
    // Waits until the tap's loop runs with its shortcut grab in place.
    bool waitUntilListening(TapId tap, Duration limit);

    struct Tap;

private:
    std::shared_ptr<Tap> find(TapId id);

    std::shared_ptr<InjectionLedger> ledger_;
    LinuxInputTapOptions options_;
    std::mutex mutex_;
    TapId nextId_ = 1;
    std::map<TapId, std::shared_ptr<Tap>> taps_;
};

}  // namespace fl::linux_port
