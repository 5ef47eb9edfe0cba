/*
 * Wraps a LinuxAccessibility and passes every call through to it, except reads of the focused
 * application or focused element on the system-wide element. Those reads are answered from the
 * nativeActive callback. The system-wide element is created once in the constructor and handed out
 * on every request, so it can be recognised by comparing elements.
 */
#include "wayland_accessibility.h"

#include "ports/ax_names.h"

namespace fl::linux_port {

SessionAccessibility::SessionAccessibility(LinuxAccessibility& inner, std::function<std::optional<Pid>()> nativeActive)
    : inner_(inner), nativeActive_(std::move(nativeActive)), systemWide_(inner.createSystemWide()) {}

bool SessionAccessibility::isProcessTrusted() { return inner_.isProcessTrusted(); }
bool SessionAccessibility::isProcessTrustedWithPrompt(bool prompt) { return inner_.isProcessTrustedWithPrompt(prompt); }
// Returning the cached element keeps the equality test in copyAttributeValue valid for every
// caller.
AxElement SessionAccessibility::createSystemWide() { return systemWide_; }
AxElement SessionAccessibility::createApplication(Pid pid) { return inner_.createApplication(pid); }

AxResult<AxValue> SessionAccessibility::copyAttributeValue(const AxElement& element, std::string_view attribute) {
    if (element == systemWide_ && (attribute == ax::FOCUSED_APPLICATION || attribute == ax::FOCUSED_UI_ELEMENT)) {
        // With no callback, or when the callback gives no pid, the request goes to the wrapped
        // object unchanged.
        if (const auto pid = nativeActive_ ? nativeActive_() : std::nullopt) {
            AxElement app = inner_.createApplication(*pid);
            if (attribute == ax::FOCUSED_APPLICATION) return AxResult<AxValue>::success(app);
            // The focused element is then read from the active application's own element, not from
            // the system-wide one.
            return inner_.copyAttributeValue(app, attribute);
        }
    }
    return inner_.copyAttributeValue(element, attribute);
}

AxResult<AxElement> SessionAccessibility::copyElementAtPosition(const AxElement& root, Point point) {
    return inner_.copyElementAtPosition(root, point);
}
AxResult<Pid> SessionAccessibility::getPid(const AxElement& element) { return inner_.getPid(element); }
AxResult<bool> SessionAccessibility::isAttributeSettable(const AxElement& element, std::string_view attribute) {
    return inner_.isAttributeSettable(element, attribute);
}
AxError SessionAccessibility::setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) {
    return inner_.setAttributeValue(element, attribute, value);
}
AxError SessionAccessibility::performAction(const AxElement& element, std::string_view action) {
    return inner_.performAction(element, action);
}
void SessionAccessibility::releaseElement(AxElementId id) noexcept { inner_.releaseElement(id); }

}  // namespace fl::linux_port
