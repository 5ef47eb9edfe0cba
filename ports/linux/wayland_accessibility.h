#pragma once

#include "linux_accessibility.h"

#include <functional>
#include <optional>

namespace fl::linux_port {

// The accessibility port of a Wayland session. The X11 port finds the focused application
// through the X server's active window, which a native Wayland application does not have: while
// one is active, the desktop's focused application (and the focused element inside it) is that
// application, as the accessibility bus reports it. Everything else is the X11 port's.
class SessionAccessibility : public Accessibility {
public:
    // `nativeActive`: the native Wayland application that is active, if one is.
    SessionAccessibility(LinuxAccessibility& inner, std::function<std::optional<Pid>()> nativeActive);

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

private:
    LinuxAccessibility& inner_;
    std::function<std::optional<Pid>()> nativeActive_;
    AxElement systemWide_;
};

}  // namespace fl::linux_port
