#pragma once

#include "ports/accessibility.h"
#include "sim/hold_gate.h"
#include "sim/sim_desktop.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::sim {

// Which accessibility call a failure rule or the call hook refers to.
enum class AxCall { copyAttributeValue, copyElementAtPosition, getPid, isAttributeSettable, setAttributeValue, performAction };

struct AxCallInfo {
    AxCall call;
    SimNodeId node = 0;
    std::string name;  // attribute or action, when the call has one
};

// The accessibility port over a SimDesktop. Handles carry node ids (the system-wide root is
// SimDesktop::SYSTEM_WIDE); every handle made is counted until it is released.
//
// Failure knobs: untrusted (every call answers apiDisabled), unresponsive apps (cannotComplete),
// and rules that make chosen calls fail a number of times. The hold gate freezes every call
// (a thread calling in blocks until the test opens the gate).
class SimAccessibility : public Accessibility {
public:
    explicit SimAccessibility(SimDesktop& desktop) : desktop_(desktop) {}

    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt(bool prompt) override;
    AxElement createSystemWide() override;
    AxElement createApplication(Pid pid) override;
    AxResult<AxValue> copyAttributeValue(const AxElement& element, std::string_view attribute) override;
    AxResult<AxElement> copyElementAtPosition(const AxElement& root, Point point) override;
    AxResult<Pid> getPid(const AxElement& element) override;
    AxResult<bool> isAttributeSettable(const AxElement& element, std::string_view attribute) override;
    AxError setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) override;
    AxError performAction(const AxElement& element, std::string_view action) override;
    void releaseElement(AxElementId id) noexcept override;

    // ---- knobs ---------------------------------------------------------------------------
    void setTrusted(bool trusted);
    // What a prompt does to the trust state (the user grants it, or not).
    void setPromptGrants(bool grants);
    int promptCount() const;

    // The next `times` calls of that kind (on that node and name, when given; -1 = always)
    // fail with `error`. Rules are checked in the order they were added.
    void failCalls(AxCall call, AxError error, int times = -1, std::optional<SimNodeId> node = std::nullopt,
                   std::optional<std::string> name = std::nullopt);
    void clearFailures();
    // Runs (outside any lock) at the start of every call; for counting or for moving a clock.
    void setCallHook(std::function<void(const AxCallInfo&)> hook);
    HoldGate& gate() { return gate_; }

    // Handles made and not yet released; double releases are counted as faults.
    int liveHandleCount() const;
    int handlesMade() const;
    int releaseFaults() const;
    // Writes and actions seen, for assertions ("AXEnhancedUserInterface was set to true").
    struct Write {
        SimNodeId node;
        std::string attribute;
        AxValue value;
    };
    std::vector<Write> writes() const;
    std::vector<std::pair<SimNodeId, std::string>> actions() const;

    // The node behind a handle of this port (0 for none).
    static SimNodeId nodeOf(const AxElement& element) { return element.id(); }
    AxElement handleFor(SimNodeId node) { return make(node); }

private:
    struct Rule {
        AxCall call;
        AxError error;
        int remaining;
        std::optional<SimNodeId> node;
        std::optional<std::string> name;
    };
    AxElement make(SimNodeId node);
    // Common preamble: hook, gate, trust, failure rules, existence and responsiveness.
    std::optional<AxError> enter(AxCall call, SimNodeId node, std::string_view name);
    AxValue toAxValue(const SimValue& v);

    SimDesktop& desktop_;
    HoldGate gate_;
    mutable std::mutex mutex_;
    bool trusted_ = true;
    bool promptGrants_ = false;
    int prompts_ = 0;
    std::vector<Rule> rules_;
    std::function<void(const AxCallInfo&)> hook_;
    std::map<AxElementId, int> live_;
    int made_ = 0;
    int releaseFaults_ = 0;
    std::vector<Write> writes_;
    std::vector<std::pair<SimNodeId, std::string>> actions_;
};

}  // namespace fl::sim
