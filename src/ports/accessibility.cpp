/*
 * Maps AxError values to fixed names and integer codes, and builds typed attribute readers on top
 * of copyAttributeValue. Each reader fetches the value once and returns it only when the read
 * succeeded and the variant holds the requested type. frame combines these readers, preferring one
 * rectangle attribute over a position and size pair.
 */
#include "ports/accessibility.h"

#include "ports/ax_names.h"

namespace fl {

std::string_view toString(AxError error) {
    switch (error) {
        case AxError::success: return "success";
        case AxError::failure: return "failure";
        case AxError::illegalArgument: return "illegalArgument";
        // The text for invalidElement differs from its enumerator name.
        case AxError::invalidElement: return "invalidUIElement";
        case AxError::cannotComplete: return "cannotComplete";
        case AxError::attributeUnsupported: return "attributeUnsupported";
        case AxError::actionUnsupported: return "actionUnsupported";
        case AxError::notImplemented: return "notImplemented";
        case AxError::noValue: return "noValue";
        case AxError::apiDisabled: return "apiDisabled";
    }
    // A value outside the listed enumerators falls back to "failure".
    return "failure";
}

int axErrorCode(AxError error) {
    switch (error) {
        case AxError::success: return 0;
        case AxError::failure: return -25200;
        case AxError::illegalArgument: return -25201;
        case AxError::invalidElement: return -25202;
        case AxError::cannotComplete: return -25204;
        case AxError::attributeUnsupported: return -25205;
        case AxError::actionUnsupported: return -25206;
        case AxError::notImplemented: return -25208;
        case AxError::apiDisabled: return -25211;
        case AxError::noValue: return -25212;
    }
    // A value outside the enumerators falls back to the code used for failure.
    return -25200;
}

namespace {
template <typename T>
std::optional<T> shaped(Accessibility& port, const AxElement& element, std::string_view attribute) {
    auto r = port.copyAttributeValue(element, attribute);
    if (!r.ok()) return std::nullopt;
    // get_if checks which alternative is held. A value of another shape, such as a number when
    // text was asked for, yields nullopt just like a failed read.
    if (auto* v = std::get_if<T>(&*r.value)) return std::move(*v);
    return std::nullopt;
}
}  // namespace

std::optional<std::string> Accessibility::stringAttribute(const AxElement& e, std::string_view a) {
    return shaped<std::string>(*this, e, a);
}
std::optional<bool> Accessibility::boolAttribute(const AxElement& e, std::string_view a) {
    return shaped<bool>(*this, e, a);
}
std::optional<double> Accessibility::numberAttribute(const AxElement& e, std::string_view a) {
    return shaped<double>(*this, e, a);
}
std::optional<Point> Accessibility::pointAttribute(const AxElement& e, std::string_view a) {
    return shaped<Point>(*this, e, a);
}
std::optional<Size> Accessibility::sizeAttribute(const AxElement& e, std::string_view a) {
    return shaped<Size>(*this, e, a);
}
std::optional<Rect> Accessibility::rectAttribute(const AxElement& e, std::string_view a) {
    return shaped<Rect>(*this, e, a);
}
std::optional<AxElement> Accessibility::elementAttribute(const AxElement& e, std::string_view a) {
    auto el = shaped<AxElement>(*this, e, a);
    // An element attribute that holds a handle referring to nothing is treated as absent.
    if (el && !*el) return std::nullopt;
    return el;
}
std::optional<std::vector<AxElement>> Accessibility::elementsAttribute(const AxElement& e, std::string_view a) {
    return shaped<std::vector<AxElement>>(*this, e, a);
}
std::optional<std::vector<std::string>> Accessibility::stringListAttribute(const AxElement& e, std::string_view a) {
    return shaped<std::vector<std::string>>(*this, e, a);
}

std::optional<Rect> Accessibility::frame(const AxElement& element) {
    // Position and size are read only when no rectangle comes back, and both must be present; with
    // either missing the frame is nullopt.
    if (auto r = rectAttribute(element, ax::FRAME)) return r;
    auto pos = pointAttribute(element, ax::POSITION);
    auto size = sizeAttribute(element, ax::SIZE);
    if (!pos || !size) return std::nullopt;
    return Rect{*pos, *size};
}

}  // namespace fl
