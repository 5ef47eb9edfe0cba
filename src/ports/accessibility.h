#pragma once

#include "ports/ax_error.h"
#include "ports/geometry.h"
#include "ports/process_id.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fl {

class Accessibility;

// The port's own name for one UI element. Two handles with the same id from the same port
// denote the same element.
using AxElementId = std::uintptr_t;

// A counted reference to a UI element of another application. Copies share the reference; the
// port releases the element when the last copy goes (from whichever thread that happens on).
// The port must outlive every handle it made. A default-made handle refers to nothing.
class AxElement {
public:
    AxElement() = default;

    explicit operator bool() const { return static_cast<bool>(ref_); }
    AxElementId id() const { return ref_ ? ref_->id : 0; }
    const Accessibility* port() const { return ref_ ? ref_->port : nullptr; }

    friend bool operator==(const AxElement& a, const AxElement& b) {
        return a.port() == b.port() && a.id() == b.id();
    }

private:
    friend class Accessibility;
    struct Ref {
        Ref(Accessibility* p, AxElementId i) : port(p), id(i) {}
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref();
        Accessibility* port;
        AxElementId id;
    };
    explicit AxElement(std::shared_ptr<const Ref> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<const Ref> ref_{};
};

// An attribute value in the shapes the core reads: text, flag, number, point, size, rectangle,
// element, list of elements, list of texts (such as AXDOMClassList).
using AxValue = std::variant<std::string, bool, double, Point, Size, Rect, AxElement, std::vector<AxElement>,
                             std::vector<std::string>>;

// Reads and writes UI elements of other applications. Every call is synchronous and bounded by
// a short time-out inside the port (an app that does not answer yields cannotComplete), so the
// input tap's thread may call them. Calls may come from any thread.
class Accessibility {
public:
    virtual ~Accessibility() = default;

    virtual bool isProcessTrusted() = 0;
    // With `prompt`, asks the desktop to show its permission request when not yet trusted.
    virtual bool isProcessTrustedWithPrompt(bool prompt) = 0;

    // The root for system-wide focus and hit-test queries.
    virtual AxElement createSystemWide() = 0;
    virtual AxElement createApplication(Pid pid) = 0;

    virtual AxResult<AxValue> copyAttributeValue(const AxElement& element, std::string_view attribute) = 0;
    // The deepest element under `point` (global top-left coordinates) below `root`.
    virtual AxResult<AxElement> copyElementAtPosition(const AxElement& root, Point point) = 0;
    virtual AxResult<Pid> getPid(const AxElement& element) = 0;
    virtual AxResult<bool> isAttributeSettable(const AxElement& element, std::string_view attribute) = 0;
    virtual AxError setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) = 0;
    virtual AxError performAction(const AxElement& element, std::string_view action) = 0;

    // Called once per element when its last handle goes away. Must be thread-safe.
    virtual void releaseElement(AxElementId id) noexcept = 0;

    // Helpers over copyAttributeValue: the value when the read succeeds and has that shape.
    std::optional<std::string> stringAttribute(const AxElement& element, std::string_view attribute);
    std::optional<bool> boolAttribute(const AxElement& element, std::string_view attribute);
    std::optional<double> numberAttribute(const AxElement& element, std::string_view attribute);
    std::optional<Point> pointAttribute(const AxElement& element, std::string_view attribute);
    std::optional<Size> sizeAttribute(const AxElement& element, std::string_view attribute);
    std::optional<Rect> rectAttribute(const AxElement& element, std::string_view attribute);
    std::optional<AxElement> elementAttribute(const AxElement& element, std::string_view attribute);
    std::optional<std::vector<AxElement>> elementsAttribute(const AxElement& element, std::string_view attribute);
    std::optional<std::vector<std::string>> stringListAttribute(const AxElement& element, std::string_view attribute);
    // AXFrame, or AXPosition with AXSize when the element has no AXFrame.
    std::optional<Rect> frame(const AxElement& element);

protected:
    // Wraps a port-side reference in a counted handle; releaseElement(id) follows when it goes.
    AxElement makeElement(AxElementId id) {
        return AxElement(std::make_shared<const AxElement::Ref>(this, id));
    }
};

inline AxElement::Ref::~Ref() { port->releaseElement(id); }

}  // namespace fl
