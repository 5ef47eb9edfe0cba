#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace fl {

// Outcome of one accessibility call, with the meanings the core distinguishes.
enum class AxError {
    success,
    failure,               // generic failure of the call
    illegalArgument,
    invalidElement,        // the element is gone (window closed, app quit)
    cannotComplete,        // the app did not answer (busy, hung, timed out)
    attributeUnsupported,  // the element has no such attribute
    actionUnsupported,
    notImplemented,        // the app does not implement accessibility
    noValue,               // the attribute exists but holds nothing now
    apiDisabled,           // this process is not trusted for accessibility
};

std::string_view toString(AxError error);
// The numeric form printed in logs; stable across ports.
int axErrorCode(AxError error);

// A value or the reason there is none. `value` is set exactly when `error` is success.
template <typename T>
struct AxResult {
    AxError error = AxError::failure;
    std::optional<T> value{};

    static AxResult success(T v) { return AxResult{AxError::success, std::move(v)}; }
    static AxResult failed(AxError e) { return AxResult{e, std::nullopt}; }
    bool ok() const { return error == AxError::success && value.has_value(); }
};

}  // namespace fl
