/*
 * Checks TargetMatcher against a simulated desktop. The fixture builds a Slack window holding one
 * text area with title, role description and DOM class list, and one group whose AXRole has been
 * removed. Tests ask whether single selectors, whole targets or lists of targets match either
 * element, and check the warnings printed for unknown operators.
 */
#include "accessibility/target_matcher.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"

#include "sim_specs.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

using axtest::appNamed;
using axtest::Spec;
using sim::SimNodeId;

// Kept as a prefix so table rows can append the quoted selector value and the closing text.
const std::string UNHANDLED_STRING_OP = "⚠️ [UIEvaluation] Attempted to evaluate unhandled string operator type on target '";
const std::string UNHANDLED_LIST_OP =
    "⚠️ [UIEvaluation] Attempted to evaluate unhandled array list operator type. Skipping validation match.";

class TargetMatcherTest : public ::testing::Test {
protected:
    // The constructor body runs after all members exist. Removing AXRole leaves an element with no
    // role, so reads of a missing attribute can be tested.
    TargetMatcherTest() {
        const Pid pid = desktop_.addApp(appNamed("Slack"));
        window_ = desktop_.addWindow(pid, "general", makeRect(0, 0, 800, 600));
        field_ = desktop_.addElement(window_, Spec("AXTextArea").title("Message #general").roleDescription("text entry area").domClassList({"ql-editor", "msg-input"}).frame(makeRect(10, 500, 700, 40)));
        roleless_ = desktop_.addElement(window_, Spec("AXGroup").frame(makeRect(0, 0, 10, 10)));
        desktop_.removeAttribute(roleless_, "AXRole");
    }

    AxElement element(SimNodeId node) { return ax_.handleFor(node); }

    // Construction follows declaration order, and each object here is built from members declared
    // above it, so this order must stay.
    VirtualExecutor ex_;
    sim::SimDesktop desktop_{ex_};
    sim::SimAccessibility ax_{desktop_};
    CapturingConsole console_;
    TargetMatcher matcher_{ax_, console_};
    SimNodeId window_ = 0;
    SimNodeId field_ = 0;
    SimNodeId roleless_ = 0;
};

// String selectors compare case-sensitively, and a missing attribute reads as empty, so equals ""
// and startsWith "" match the roleless group. The class list needs a whole entry for equals and
// contains and a prefix of some entry for startsWith. An absent class list matches nothing, even
// an empty prefix.
TEST_F(TargetMatcherTest, SelectorTestTable) {
    using S = SelectorType;
    using O = MatchOperator;
    struct Case {
        const char* name;
        bool onRoleless;  // else the message field
        UISelector selector;
        bool matches;
        std::optional<std::string> printed;
    };
    const std::vector<Case> cases = {
        {"role equals", false, {S::role, O::equals, "AXTextArea"}, true, {}},
        {"role equals is case-sensitive", false, {S::role, O::equals, "axtextarea"}, false, {}},
        {"title contains", false, {S::name, O::contains, "#gen"}, true, {}},
        {"title contains is case-sensitive", false, {S::name, O::contains, "#GEN"}, false, {}},
        {"title starts with", false, {S::name, O::startsWith, "Message"}, true, {}},
        {"title starts with, not in the middle", false, {S::name, O::startsWith, "#general"},
         false, {}},
        {"control type reads the role description", false,
         {S::controlType, O::equals, "text entry area"}, true, {}},
        {"missing description reads as empty", false, {S::description, O::equals, ""}, true, {}},
        {"missing role equals empty", true, {S::role, O::equals, ""}, true, {}},
        {"starts with empty matches anything", true, {S::role, O::startsWith, ""}, true, {}},
        {"class list equals one entry", false, {S::domClass, O::equals, "msg-input"}, true, {}},
        {"class list contains needs a whole entry", false, {S::domClass, O::contains, "ql"},
         false, {}},
        {"class list contains a whole entry", false, {S::domClass, O::contains, "ql-editor"},
         true, {}},
        {"class list starts with a prefix", false, {S::domClass, O::startsWith, "ql"}, true, {}},
        {"missing class list matches nothing", true, {S::domClass, O::startsWith, ""},
         false, {}},
        {"unknown string operator warns and fails", false, {S::role, O::unknown, "AXTextArea"},
         false, UNHANDLED_STRING_OP + "AXTextArea'. Skipping validation match."},
        {"unknown list operator warns and fails", false, {S::domClass, O::unknown, "ql-editor"},
         false, UNHANDLED_LIST_OP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        EXPECT_EQ(matcher_.selectorMatches(element(c.onRoleless ? roleless_ : field_), c.selector), c.matches);
        // A case with no expected line must leave the console empty.
        EXPECT_EQ(console_.lines(), c.printed ? std::vector<std::string>{*c.printed} : std::vector<std::string>{});
    }
}

// With every attribute read failing, string attributes behave as empty and the class list as
// absent, the same as the missing-attribute rows above.
TEST_F(TargetMatcherTest, UnreadableAttributeReadsAsEmpty) {
    ax_.failCalls(sim::AxCall::copyAttributeValue, AxError::cannotComplete);
    EXPECT_TRUE(matcher_.selectorMatches(element(field_), {SelectorType::role, MatchOperator::equals, ""}));
    EXPECT_FALSE(matcher_.selectorMatches(element(field_), {SelectorType::domClass, MatchOperator::startsWith, ""}));
}

// A target matches when all its selectors do, so one with no selectors matches any element. A list
// matches when any target does, and an empty list never does.
TEST_F(TargetMatcherTest, AnyTargetMatchesWhenAllItsSelectorsHold) {
    const UITarget wrongRole{"a", TargetType::submit, {{SelectorType::role, MatchOperator::equals, "AXButton"}}};
    const UITarget fieldByRoleAndClass{"b", TargetType::submit,
                                       {{SelectorType::role, MatchOperator::equals, "AXTextArea"},
                                        {SelectorType::domClass, MatchOperator::equals, "ql-editor"}}};
    const UITarget halfRight{"c", TargetType::submit,
                             {{SelectorType::role, MatchOperator::equals, "AXTextArea"},
                              {SelectorType::name, MatchOperator::equals, "Search"}}};
    const UITarget noSelectors{"d", TargetType::submit, {}};
    const AxElement field = element(field_);
    EXPECT_FALSE(matcher_.matchesAnyTarget(field, {}));
    EXPECT_FALSE(matcher_.matchesAnyTarget(field, {wrongRole, halfRight}));
    EXPECT_TRUE(matcher_.matchesAnyTarget(field, {wrongRole, fieldByRoleAndClass}));
    EXPECT_TRUE(matcher_.matchesAnyTarget(element(roleless_), {wrongRole, noSelectors}));
}

// The unknown operator in the second selector would print a warning if reached. An empty console
// therefore shows evaluation stopped at the failing role check.
TEST_F(TargetMatcherTest, SelectorsAreCheckedInOrderUpToTheFirstFailure) {
    const UITarget target{"t", TargetType::input,
                          {{SelectorType::role, MatchOperator::equals, "AXButton"},
                           {SelectorType::name, MatchOperator::unknown, "never evaluated"}}};
    EXPECT_FALSE(matcher_.targetMatches(element(field_), target));
    EXPECT_TRUE(console_.lines().empty()) << "the second selector was evaluated";
}

}  // namespace
}  // namespace fl
