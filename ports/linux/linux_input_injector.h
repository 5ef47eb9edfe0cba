#pragma once

#include "injection_ledger.h"
#include "ports/input_injector.h"
#include "runtime/clock.h"

#include <memory>
#include <mutex>
#include <string>

namespace fl::linux_port {

class XConnection;

struct LinuxInputInjectorOptions {
    // How long a posted event stays recognisable as ours on its way through the tap.
    Duration ledgerLifetime = std::chrono::seconds(2);
    // How long to wait for the window manager to activate the target before typing anyway.
    Duration activationWait = std::chrono::milliseconds(500);
    std::string displayName;
};

// Posts synthetic input with XTest. X has no "post to a process": the target's window is
// activated before a press, then the event goes to the focus, with the event's modifiers pressed
// around the key; a release goes out at once, whatever became of the window. Every event is noted
// in the ledger first, so the tap lets it through untouched.
class LinuxInputInjector : public InputInjector {
public:
    explicit LinuxInputInjector(std::shared_ptr<InjectionLedger> ledger, LinuxInputInjectorOptions options = {});
    ~LinuxInputInjector() override;

    bool postKeyEvent(Pid pid, const SyntheticKeyEvent& event) override;
    bool postKeyStroke(Pid pid, KeyCode keyCode, ModifierFlags flags, std::int64_t userData) override;
    bool postMouseEvent(Pid pid, const SyntheticMouseEvent& event) override;
    bool isKeyDown(KeyCode keyCode) override;

private:
    bool activate(Pid pid);
    bool post(Pid pid, KeyCode keyCode, ModifierFlags flags, bool press, bool release);
    unsigned keycodeFor(unsigned long keysym);

    std::shared_ptr<InjectionLedger> ledger_;
    LinuxInputInjectorOptions options_;
    std::mutex mutex_;
    std::unique_ptr<XConnection> x_;
};

}  // namespace fl::linux_port
