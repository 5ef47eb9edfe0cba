#pragma once

#include "accessibility/target_model.h"
#include "ports/accessibility.h"
#include "runtime/console.h"

#include <string>
#include <string_view>
#include <vector>

namespace fl {

// Turns selectors into tests on UI elements. Stateless apart from its ports; reads attributes
// synchronously on the caller's thread (the tap thread included).
class TargetMatcher {
public:
    TargetMatcher(Accessibility& ax, Console& console);

    // A missing or unreadable attribute reads as "" (or an empty class list).
    bool selectorMatches(const AxElement& element, const UISelector& selector) const;
    // Every selector holds, checked in order up to the first failure; no selectors: true.
    bool targetMatches(const AxElement& element, const UITarget& target) const;
    bool matchesAnyTarget(const AxElement& element, const std::vector<UITarget>& targets) const;

    // The same tests on values already read.
    bool stringMatches(std::string_view value, const UISelector& selector) const;
    bool classListMatches(const std::vector<std::string>& classes, const UISelector& selector) const;

private:
    Accessibility& ax_;
    Console& console_;
};

}  // namespace fl
