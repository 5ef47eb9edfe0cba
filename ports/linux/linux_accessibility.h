#pragma once

#include "ports/accessibility.h"
#include "runtime/clock.h"

#include <map>
#include <memory>
#include <mutex>

namespace fl::linux_port {

class XConnection;

struct LinuxAccessibilityOptions {
    // Each AT-SPI round trip gives up after this; an app that does not answer costs no more.
    Duration callTimeout = std::chrono::milliseconds(150);
    // No public call spends longer than this in total.
    Duration callBudget = std::chrono::milliseconds(700);
    // An application that let a round trip run into the time-out is not asked again for this
    // long: its calls fail at once (cannot complete) instead of each waiting out the time-out.
    // The first call after it is a fresh try. Shorter than the agent's wait for a focus to show,
    // so that an app that was only slow is asked again before a submission is given up.
    Duration quietFor = std::chrono::seconds(1);
};

// Accessibility over AT-SPI (libatspi), answering in the AX vocabulary. Hit tests go X11
// window at point -> pid -> AT-SPI application -> descent; the focus is the FOCUSED state in
// the active window's application. libatspi is not thread-safe, so calls are serialised.
class LinuxAccessibility : public Accessibility {
public:
    explicit LinuxAccessibility(LinuxAccessibilityOptions options = {});
    ~LinuxAccessibility() override;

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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    struct TrustWatch;
    std::unique_ptr<TrustWatch> trust_;
};

}  // namespace fl::linux_port
