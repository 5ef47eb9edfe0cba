#include "accessibility/target_matcher.h"

#include <algorithm>

namespace fl {

TargetMatcher::TargetMatcher(Accessibility& ax, Console& console) : ax_(ax), console_(console) {}

bool TargetMatcher::stringMatches(std::string_view value, const UISelector& selector) const {
    switch (selector.operatorType) {
        case MatchOperator::equals: return value == selector.value;
        case MatchOperator::contains: return value.find(selector.value) != std::string_view::npos;
        case MatchOperator::startsWith: return value.starts_with(selector.value);
        case MatchOperator::unknown: break;
    }
    console_.print("⚠️ [UIEvaluation] Attempted to evaluate unhandled string operator type on target '" +
                   selector.value + "'. Skipping validation match.");
    return false;
}

bool TargetMatcher::classListMatches(const std::vector<std::string>& classes, const UISelector& selector) const {
    switch (selector.operatorType) {
        // A class list holds whole class names: "contains" means one of them is the value.
        case MatchOperator::equals:
        case MatchOperator::contains:
            return std::find(classes.begin(), classes.end(), selector.value) != classes.end();
        case MatchOperator::startsWith:
            return std::any_of(classes.begin(), classes.end(),
                               [&](const std::string& c) { return c.starts_with(selector.value); });
        case MatchOperator::unknown: break;
    }
    console_.print(
        "⚠️ [UIEvaluation] Attempted to evaluate unhandled array list operator type. Skipping validation match.");
    return false;
}

bool TargetMatcher::selectorMatches(const AxElement& element, const UISelector& selector) const {
    const std::string_view attribute = attributeName(selector.type);
    if (selector.type == SelectorType::domClass) {
        return classListMatches(ax_.stringListAttribute(element, attribute).value_or(std::vector<std::string>{}),
                                selector);
    }
    return stringMatches(ax_.stringAttribute(element, attribute).value_or(std::string{}), selector);
}

bool TargetMatcher::targetMatches(const AxElement& element, const UITarget& target) const {
    return std::all_of(target.selectors.begin(), target.selectors.end(),
                       [&](const UISelector& s) { return selectorMatches(element, s); });
}

bool TargetMatcher::matchesAnyTarget(const AxElement& element, const std::vector<UITarget>& targets) const {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const UITarget& t) { return targetMatches(element, t); });
}

}  // namespace fl
