/*
 * Checks TargetManager, which stores monitored apps under lower-cased process names, tracks the
 * active app and its pid, and returns the active app's targets by type. It also checks the Unicode
 * helpers normalizeAppName and unicodeLowercased. Each test loads a list through updateConfigs,
 * then calls setActiveApp, isMonitored or getTargets and compares results and captured console
 * lines.
 */
#include "accessibility/target_manager.h"
#include "accessibility/unicode_text.h"

#include <gtest/gtest.h>


namespace fl {
namespace {

UITarget target(std::string id, TargetType type) { return UITarget{std::move(id), type, {}}; }

// Uses the process name as id unless one is given, so records without an explicit id are told
// apart by name.
MonitoredApp app(std::string name, bool enabled, std::vector<UITarget> targets = {}, std::string id = "") {
    return MonitoredApp{id.empty() ? name : id, std::move(name), enabled, std::move(targets), std::nullopt};
}

std::vector<std::string> ids(const std::vector<UITarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.id);
    return out;
}

// Registry keys are lower-cased, also beyond ASCII, but isMonitored looks its argument up as
// given. So Slack misses while slack hits, and a disabled record counts as not monitored.
TEST(TargetManager, IsMonitoredNeedsAnEnabledRecordUnderTheLowerCasedName) {
    CapturingConsole console;
    TargetManager manager(console);
    manager.updateConfigs({app("Slack", true), app("Terminal", false), app("ÉDITEUR", true)});
    const std::vector<std::pair<const char*, bool>> cases = {
        {"slack", true},  {"Slack", false},   {"terminal", false},
        {"éditeur", true}, {"cursor", false}, {"", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(manager.isMonitored(name), expected) << name;
    }
}

TEST(TargetManager, SetActiveAppFollowsTheRegistry) {
    struct Case {
        const char* name;
        const char* activate;
        bool active;
        std::optional<std::int32_t> pid;
        std::vector<std::string> printed;
    };
    // Each case starts with Code active at pid 7. SLACK lower-cases to slack and takes pid 42. A
    // disabled or unlisted name clears the app but leaves pid 7.
    const std::vector<Case> cases = {
        {"capitalised name finds the lower-cased key", "SLACK", true, 42,
         {"🎯 [TargetManager]: Active app set to slack"}},
        {"disabled record clears the app, keeps the old pid", "Terminal", false, 7, {}},
        {"unlisted app clears the app, keeps the old pid", "Finder", false, 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        TargetManager manager(console);
        manager.updateConfigs({app("Slack", true), app("Terminal", false), app("Code", true)});
        manager.setActiveApp("Code", 7);
        console.clear();

        manager.setActiveApp(c.activate, 42);
        EXPECT_EQ(manager.currentActiveApp().has_value(), c.active);
        if (c.active) {
            EXPECT_EQ(manager.currentActiveApp()->processName, "Slack");
        }
        EXPECT_EQ(manager.currentActivePid(), c.pid);
        EXPECT_EQ(console.lines(), c.printed);
    }
}

// updateConfigs looks the active app's name up again in the new list. A listed record replaces it
// even when disabled; otherwise the app is cleared. The pid stays 9 in every case.
TEST(TargetManager, ReplacingTheRegistryReResolvesTheActiveApp) {
    struct Case {
        const char* name;
        std::vector<MonitoredApp> next;
        std::optional<std::string> activeId;
    };
    const std::vector<Case> cases = {
        {"still listed: the new record", {app("slack", true, {}, "new")}, "new"},
        {"now disabled: kept, with the new record", {app("Slack", false, {}, "disabled")}, "disabled"},
        {"no longer listed: cleared", {app("Code", true)}, std::nullopt},
        {"empty list: cleared", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        TargetManager manager(console);
        manager.updateConfigs({app("Slack", true, {}, "old")});
        manager.setActiveApp("Slack", 9);
        manager.updateConfigs(c.next);
        auto active = manager.currentActiveApp();
        EXPECT_EQ(active ? std::optional<std::string>(active->id) : std::nullopt, c.activeId);
        EXPECT_EQ(manager.currentActivePid(), 9);
    }
}

// Targets come only from the active app, filtered by type and kept in list order. No active app,
// or a type with no targets, gives an empty list.
TEST(TargetManager, GetTargetsFiltersTheActiveAppsTargetsInOrder) {
    CapturingConsole console;
    TargetManager manager(console);
    EXPECT_TRUE(manager.getTargets(TargetType::input).empty());

    manager.updateConfigs({app("Slack", true,
                                {target("i1", TargetType::input), target("s1", TargetType::submit),
                                 target("i2", TargetType::input), target("s2", TargetType::submit)}),
                            app("Code", true, {target("c1", TargetType::input)})});
    EXPECT_TRUE(manager.getTargets(TargetType::input).empty()) << "nothing active yet";

    manager.setActiveApp("slack", 1);
    EXPECT_EQ(ids(manager.getTargets(TargetType::input)), (std::vector<std::string>{"i1", "i2"}));
    EXPECT_EQ(ids(manager.getTargets(TargetType::submit)), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(manager.getTargets(TargetType::unknown).empty());
}

// When two records share a lower-cased name, the later replaces the earlier. One warning is
// printed per updateConfigs call, hence two after two calls.
TEST(TargetManager, DuplicateNamesKeepTheLaterRecordAndWarn) {
    CapturingConsole console;
    TargetManager manager(console);
    manager.updateConfigs({app("Slack", true, {}, "first"), app("Code", true), app("SLACK", false, {}, "second")});
    EXPECT_FALSE(manager.isMonitored("slack")) << "the later, disabled record wins";
    manager.updateConfigs({app("Slack", false, {}, "first"), app("slack", true, {}, "second")});
    manager.setActiveApp("Slack", 3);
    ASSERT_TRUE(manager.currentActiveApp());
    EXPECT_EQ(manager.currentActiveApp()->id, "second");
    EXPECT_EQ(console.count("⚠️ [TargetManager] Duplicate monitored app 'slack' in target list; keeping the later entry."),
              2u);
}

// Invisible and control characters are dropped anywhere in the name, the text is lower-cased, and
// outer blanks including the no-break space are trimmed; blanks between words stay.
TEST(NormalizeAppName, RemovesInvisibleCharactersLowerCasesAndTrims) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sla\u200Bck\n", "slack"},                  // zero-width space inside, newline at the end
        {"  Google Chrome\t", "google chrome"},      // blanks between words stay
        {"\u202AMicrosoft Teams\u202C", "microsoft teams"},  // bidi embedding marks (Cf)
        {"Visual\u00ADStudio Code", "visualstudio code"},    // soft hyphen (default-ignorable)
        {"ÉCRAN\u00A0", "écran"},                    // non-ASCII upper case, no-break space trimmed
        {"Termi\x07nal", "terminal"},                // a control character inside
        {"\u200B\n", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(normalizeAppName(in), out) << in;
    }
}

// Lower-casing follows full Unicode rules. Final sigma depends on its position, İ expands to two
// code points, and an invalid byte becomes U+FFFD.
TEST(UnicodeLowercased, LowerCasesBeyondAscii) {
    EXPECT_EQ(unicodeLowercased("API_KEY"), "api_key");
    EXPECT_EQ(unicodeLowercased("ÆØÅ ΣΑΣ"), "æøå σας");  // final sigma needs context
    EXPECT_EQ(unicodeLowercased("İ"), "i\u0307");
    EXPECT_EQ(unicodeLowercased("bad \xFF byte"), "bad \uFFFD byte");
}

}  // namespace
}  // namespace fl
