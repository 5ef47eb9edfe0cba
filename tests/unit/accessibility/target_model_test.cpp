/*
 * Checks decodeTargets, encodeTargets and the enumeration helpers. Decoding takes a JSON array of
 * apps, each holding targets made of selectors, and drops malformed parts at the smallest level it
 * can. A bad target costs only itself, a bad app only itself, and only a non-array top level fails
 * the whole result. Tests place each bad part between good neighbours and check what survives and
 * which console line, if any, is printed.
 */
#include "accessibility/target_model.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Prefix of the line printed for a dropped app; the decoder's error description follows it.
const std::string APP_DROPPED =
    "⚠️ [TargetParser] Resiliently dropped unhandled app target mapping layer. Details: ";
// Followed by the process name of the app whose target was dropped.
const std::string TARGET_DROPPED = "⚠️ [TargetParser] Dropped unhandled target mapping within app process: ";

// One application "Slack" whose only target is `target`.
std::string appWithTarget(const std::string& target) {
    // Wraps one target's text in an enabled app named Slack, so each case only has to write the
    // target.
    return R"([{"id":"a1","processName":"Slack","isEnabled":true,"targets":[)" + target + "]}]";
}

const char* GOOD_INPUT =
    R"({"id":"t1","targetType":"Input","selectors":[{"type":"Role","operator":"Equals","value":"AXTextArea"}]})";

// Every field is read, targets keep document order, an empty selector list is kept, and a clean
// decode prints nothing.
TEST(DecodeTargets, WellFormedListDecodesEveryFieldInDocumentOrder) {
    CapturingConsole console;
    auto result = decodeTargets(R"([
      {"id":"a1","processName":"Slack","isEnabled":true,"targets":[
        {"id":"t1","targetType":"Input","selectors":[
          {"type":"Role","operator":"Equals","value":"AXTextArea"},
          {"type":"DOMClass","operator":"StartsWith","value":"ql-"}]},
        {"id":"t2","targetType":"Submit","selectors":[]}]},
      {"id":"a2","processName":"Terminal","isEnabled":false,"targets":[]}
    ])",
                                console);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.apps.size(), 2u);
    const MonitoredApp& slack = result.apps[0];
    EXPECT_EQ(slack.id, "a1");
    EXPECT_EQ(slack.processName, "Slack");
    EXPECT_TRUE(slack.isEnabled);
    ASSERT_EQ(slack.targets.size(), 2u);
    EXPECT_EQ(slack.targets[0].targetType, TargetType::input);
    EXPECT_EQ(slack.targets[0].selectors,
              (std::vector<UISelector>{{SelectorType::role, MatchOperator::equals, "AXTextArea"},
                                       {SelectorType::domClass, MatchOperator::startsWith, "ql-"}}));
    EXPECT_EQ(slack.targets[1].targetType, TargetType::submit);
    EXPECT_TRUE(slack.targets[1].selectors.empty());
    EXPECT_EQ(result.apps[1].processName, "Terminal");
    EXPECT_FALSE(result.apps[1].isEnabled);
    EXPECT_TRUE(console.lines().empty());
}

struct TargetCase {
    const char* name;
    std::string target;
    bool kept;
    bool reported;
};

// Some targets are dropped silently: a target type or selector type string outside the table,
// where case matters and Unknown counts as outside. A missing or mistyped field drops the target
// with a message. An operator outside the table keeps the target.
TEST(DecodeTargets, EachTargetIsKeptDroppedSilentlyOrDroppedWithAMessage) {
    const std::vector<TargetCase> cases = {
        {"well formed", GOOD_INPUT, true, false},
        {"lower-case target type",
         R"({"id":"t","targetType":"input","selectors":[{"type":"Role","operator":"Equals","value":"x"}]})",
         false, false},
        {"target type Unknown", R"({"id":"t","targetType":"Unknown","selectors":[]})", false, false},
        {"selector type outside the table",
         R"({"id":"t","targetType":"Input","selectors":[{"type":"Role","operator":"Equals","value":"x"},
             {"type":"Placeholder","operator":"Equals","value":"x"}]})",
         false, false},
        {"operator outside the table",
         R"({"id":"t","targetType":"Input","selectors":[{"type":"Role","operator":"Matches","value":"x"}]})",
         true, false},
        {"no selectors", R"({"id":"t","targetType":"Input"})", false, true},
        {"selectors not a list", R"({"id":"t","targetType":"Input","selectors":{}})", false, true},
        {"one selector without a value",
         R"({"id":"t","targetType":"Input","selectors":[{"type":"Role","operator":"Equals","value":"x"},
             {"type":"Role","operator":"Equals"}]})",
         false, true},
        {"selector type not a string",
         R"({"id":"t","targetType":"Input","selectors":[{"type":3,"operator":"Equals","value":"x"}]})", false,
         true},
        {"no id", R"({"targetType":"Input","selectors":[]})", false, true},
        {"no target type", R"({"id":"t","selectors":[]})", false, true},
        {"a number in place of a target", "42", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        // The bad target sits between two good ones: the neighbours must survive it.
        auto result = decodeTargets(appWithTarget(std::string(GOOD_INPUT) + "," + c.target + "," + GOOD_INPUT),
                                    console);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result.apps.size(), 1u);
        EXPECT_EQ(result.apps[0].targets.size(), c.kept ? 3u : 2u);
        if (c.reported) {
            EXPECT_EQ(console.lines(), std::vector<std::string>{TARGET_DROPPED + "Slack"});
        } else {
            EXPECT_TRUE(console.lines().empty());
        }
    }
}

// Operator names are case-sensitive: equals decodes to unknown, yet the target stays.
TEST(DecodeTargets, UnknownOperatorSurvivesAsUnknown) {
    CapturingConsole console;
    auto result = decodeTargets(
        appWithTarget(
            R"({"id":"t","targetType":"Submit","selectors":[{"type":"Name","operator":"equals","value":"Send"}]})"),
        console);
    ASSERT_EQ(result.apps.at(0).targets.size(), 1u);
    EXPECT_EQ(result.apps[0].targets[0].selectors[0].operatorType, MatchOperator::unknown);
}

// Missing or mistyped app fields, and entries that are not objects, each drop one app with one
// line. The neighbours Slack and Code stay in order.
TEST(DecodeTargets, BadApplicationsCostOnlyThemselves) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no targets", R"({"id":"b","processName":"Mail","isEnabled":true})"},
        {"targets not a list", R"({"id":"b","processName":"Mail","isEnabled":true,"targets":"none"})"},
        {"no process name", R"({"id":"b","isEnabled":true,"targets":[]})"},
        {"isEnabled as a string", R"({"id":"b","processName":"Mail","isEnabled":"yes","targets":[]})"},
        {"a number", "7"},
        {"a string", R"("Slack")"},
        {"null", "null"},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        CapturingConsole console;
        auto result = decodeTargets(std::string(R"([{"id":"a","processName":"Slack","isEnabled":true,"targets":[]},)") +
                                        bad + R"(,{"id":"c","processName":"Code","isEnabled":true,"targets":[]}])",
                                    console);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result.apps.size(), 2u);
        EXPECT_EQ(result.apps[0].processName, "Slack");
        EXPECT_EQ(result.apps[1].processName, "Code");
        auto lines = console.lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind at position 0 checks that the line starts with the prefix.
        EXPECT_EQ(lines[0].rfind(APP_DROPPED, 0), 0u) << lines[0];
        EXPECT_GT(lines[0].size(), APP_DROPPED.size()) << "the error's description follows";
    }
}

// An empty array is a valid empty list. An object, a string, empty input, truncated JSON and null
// fail the whole decode with no apps and no console line.
TEST(DecodeTargets, TopLevelMustBeAnArray) {
    CapturingConsole console;
    auto empty = decodeTargets("[]", console);
    EXPECT_TRUE(empty.ok());
    EXPECT_TRUE(empty.apps.empty());

    for (const char* bad : {"{}", "\"text\"", "", "[{", "null"}) {
        SCOPED_TRACE(bad);
        auto result = decodeTargets(bad, console);
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.apps.empty());
    }
    EXPECT_TRUE(console.lines().empty());
}

// Matches decodes to unknown and is written back as Unknown, which decodes to unknown again, so
// the round trip still compares equal.
TEST(DecodeTargets, EncodingThenDecodingGivesTheSameList) {
    CapturingConsole console;
    auto first = decodeTargets(R"([
      {"id":"a1","processName":"Slack","isEnabled":true,"targets":[
        {"id":"t1","targetType":"Input","selectors":[{"type":"Description","operator":"Contains","value":"Message ✉"}]},
        {"id":"t2","targetType":"Submit","selectors":[{"type":"ControlType","operator":"Matches","value":"b"}]}]},
      {"id":"a2","processName":"Cursor","isEnabled":false,"targets":[]}
    ])",
                               console);
    ASSERT_TRUE(first.ok());
    const std::string encoded = encodeTargets(first.apps);
    auto second = decodeTargets(encoded, console);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.apps, first.apps);
    // Encoding writes enumerations as their raw strings, under the "operator" key.
    EXPECT_NE(encoded.find(R"("operator":"Unknown")"), std::string::npos) << encoded;
    // Fields are written in the order id, targetType, selectors, with no spaces.
    EXPECT_NE(encoded.find(R"({"id":"t1","targetType":"Input","selectors":)"), std::string::npos) << encoded;
}

// Raw strings match exactly. Every selector type, unknown included, round-trips through rawValue,
// and attributeName maps selector types to accessibility attribute names.
TEST(TargetEnumerations, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(selectorTypeFromRaw("DOMClass"), SelectorType::domClass);
    EXPECT_EQ(selectorTypeFromRaw("DomClass"), SelectorType::unknown);
    EXPECT_EQ(matchOperatorFromRaw("StartsWith"), MatchOperator::startsWith);
    EXPECT_EQ(matchOperatorFromRaw("startsWith"), MatchOperator::unknown);
    EXPECT_EQ(targetTypeFromRaw("Submit"), TargetType::submit);
    for (auto t : {SelectorType::role, SelectorType::name, SelectorType::description, SelectorType::domClass,
                   SelectorType::controlType, SelectorType::unknown}) {
        EXPECT_EQ(selectorTypeFromRaw(rawValue(t)), t);
    }
    EXPECT_EQ(attributeName(SelectorType::controlType), "AXRoleDescription");
    EXPECT_EQ(attributeName(SelectorType::name), "AXTitle");
}

}  // namespace
}  // namespace fl
