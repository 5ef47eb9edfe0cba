/*
 * Exercises LinuxAccessibility against small GTK and Qt chat fixtures and a terminal fixture: the
 * tree is read against golden text files, frames, focus and hit tests are checked, values are
 * written and buttons pressed, and the port is tested while the app's process is stopped. In
 * SetUp, each parameterised test starts its fixture, activates its window and finds the first text
 * field and button. TearDown resumes the app in case a test left it stopped. The checks on writes
 * and presses read the "changed" and "send" lines the fixture logs, counting only lines after an
 * index taken beforehand.
 */
#include "desktop_fixture.h"
#include "linux/linux_accessibility.h"
#include "ports/ax_names.h"
#include "runtime/call_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace fl::desktop_test {
namespace {

using namespace linux_port;

// The normalised tree: one line per element, indented by depth, with role, title and (for
// text roles) value; frames vary with the window manager's placement and are checked apart.
void dump(Accessibility& ax, const AxElement& e, int depth, std::ostringstream& out) {
    // A missing role prints as "?", so such elements still take one line in the dump.
    auto role = ax.stringAttribute(e, ax::ROLE).value_or("?");
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << role;
    // Empty or missing titles are left out, so unnamed elements print only their role.
    if (auto t = ax.stringAttribute(e, ax::TITLE); t && !t->empty()) out << " title=\"" << *t << "\"";
    if (role == ax::ROLE_TEXT_FIELD || role == ax::ROLE_TEXT_AREA)
        out << " value=\"" << ax.stringAttribute(e, ax::VALUE).value_or("") << "\"";
    out << "\n";
    // Children deeper than level 8 are not listed, which bounds both the output and the recursion.
    if (depth >= 8) return;
    for (auto& c : ax.elementsAttribute(e, ax::CHILDREN).value_or(std::vector<AxElement>{})) dump(ax, c, depth + 1, out);
}

std::string golden(const std::string& name) {
    // A missing golden file reads as an empty string, so the comparison fails instead of throwing.
    std::ifstream in(std::string(FL_GOLDEN_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Depth-first search for the first element with this role.
std::optional<AxElement> findRole(Accessibility& ax, const AxElement& e, std::string_view role, int depth = 0) {
    // Comparing the optional with the role means an element with no role never matches; the check
    // runs before the depth limit, so level 9 is still inspected.
    if (ax.stringAttribute(e, ax::ROLE) == role) return e;
    if (depth > 8) return std::nullopt;
    for (auto& c : ax.elementsAttribute(e, ax::CHILDREN).value_or(std::vector<AxElement>{}))
        if (auto f = findRole(ax, c, role, depth + 1)) return f;
    return std::nullopt;
}

struct Toolkit {
    const char* binary;
    const char* golden;
};

class AccessibilityOnFixture : public ::testing::TestWithParam<Toolkit> {
protected:
    void SetUp() override {
        app = std::make_unique<FixtureApp>(GetParam().binary);
        ASSERT_TRUE(app->started()) << app->startError();
        ASSERT_TRUE(user.activate(app->window()));
        appElement = ax.createApplication(app->pid());
        // A role that is not found becomes a default AxElement, which the assertions below treat
        // as false.
        field = findRole(ax, appElement, ax::ROLE_TEXT_FIELD).value_or(AxElement{});
        button = findRole(ax, appElement, ax::ROLE_BUTTON).value_or(AxElement{});
        ASSERT_TRUE(field) << "no text field in the fixture's tree";
        ASSERT_TRUE(button) << "no button in the fixture's tree";
    }
    void TearDown() override {
        // Resumes the app because a failing stop test can return before its own cont().
        if (app) app->cont();
    }

    LinuxAccessibility ax;
    std::unique_ptr<FixtureApp> app;
    User user;
    AxElement appElement, field, button;
};

TEST_P(AccessibilityOnFixture, ReadsTheNormalisedTreeRolesNamesAndValues) {
    EXPECT_TRUE(ax.isProcessTrusted());
    std::ostringstream out;
    dump(ax, appElement, 0, out);
    // Setting FL_UPDATE_GOLDEN rewrites the golden file from the current output before the
    // comparison, so that run checks against what it just wrote.
    if (std::getenv("FL_UPDATE_GOLDEN")) std::ofstream(std::string(FL_GOLDEN_DIR) + "/" + GetParam().golden) << out.str();
    EXPECT_EQ(out.str(), golden(GetParam().golden));
    EXPECT_EQ(ax.stringAttribute(button, ax::TITLE), "Send");
    EXPECT_EQ(ax.getPid(button).value, app->pid());
    auto window = ax.elementAttribute(button, ax::WINDOW);
    ASSERT_TRUE(window);
    EXPECT_EQ(ax.stringAttribute(*window, ax::ROLE), ax::ROLE_WINDOW);
}

TEST_P(AccessibilityOnFixture, FramesFocusAndHitTestsAgree) {
    // The frames are compared by their midpoints, because exact positions depend on where the
    // window manager places the window.
    auto windowFrame = ax.frame(*ax.elementAttribute(field, ax::WINDOW));
    auto fieldFrame = ax.frame(field);
    auto buttonFrame = ax.frame(button);
    ASSERT_TRUE(windowFrame && fieldFrame && buttonFrame);
    EXPECT_GT(fieldFrame->area(), 0);
    EXPECT_TRUE(windowFrame->contains({fieldFrame->midX(), fieldFrame->midY()}));
    EXPECT_TRUE(windowFrame->contains({buttonFrame->midX(), buttonFrame->midY()}));
    EXPECT_LT(fieldFrame->midX(), buttonFrame->midX()) << "the field sits left of the button";

    // Activating the window in SetUp is expected to leave the text field focused, both as seen
    // system-wide and on the field itself.
    auto focused = ax.elementAttribute(ax.createSystemWide(), ax::FOCUSED_UI_ELEMENT);
    ASSERT_TRUE(focused);
    EXPECT_EQ(*focused, field);
    EXPECT_EQ(ax.boolAttribute(field, ax::FOCUSED), true);

    auto sys = ax.createSystemWide();
    // The field found by the hit test must be the same element; the button found by its hit test
    // is checked by role and title only.
    auto hitField = ax.copyElementAtPosition(sys, {fieldFrame->midX(), fieldFrame->midY()});
    ASSERT_TRUE(hitField.ok());
    EXPECT_EQ(*hitField.value, field);
    auto hitButton = ax.copyElementAtPosition(sys, {buttonFrame->midX(), buttonFrame->midY()});
    ASSERT_TRUE(hitButton.ok());
    EXPECT_EQ(ax.stringAttribute(*hitButton.value, ax::ROLE), ax::ROLE_BUTTON);
    EXPECT_EQ(ax.stringAttribute(*hitButton.value, ax::TITLE), "Send");
}

TEST_P(AccessibilityOnFixture, WritesTextAndPressesTheButton) {
    EXPECT_EQ(ax.isAttributeSettable(field, ax::VALUE).value, true);
    EXPECT_EQ(ax.isAttributeSettable(button, ax::VALUE).value, false);
    // from is taken before the write, so waitForLine matches only lines logged after it.
    const auto from = app->lineCount();
    ASSERT_EQ(ax.setAttributeValue(field, ax::VALUE, std::string("secret 42")), AxError::success);
    EXPECT_TRUE(app->waitForLine("changed text=\"secret 42\"", from));
    EXPECT_EQ(ax.stringAttribute(field, ax::VALUE), "secret 42");

    ASSERT_EQ(ax.performAction(button, ax::ACTION_PRESS), AxError::success);
    EXPECT_TRUE(app->waitForLine("send text=\"secret 42\"", from));
    // An action the field lacks must give actionUnsupported rather than success or a time-out.
    EXPECT_EQ(ax.performAction(field, "AXShowMenu"), AxError::actionUnsupported);
}

TEST_P(AccessibilityOnFixture, AStoppedApplicationCostsNoMoreThanTheTimeOuts) {
    auto frame = ax.frame(field);
    ASSERT_TRUE(frame);
    // From here the fixture does not answer, so every call below can only end by the port's own
    // time-out.
    app->stop();
    struct Call {
        const char* what;
        std::function<bool()> run;  // true when it answered with a value
    };
    auto sys = ax.createSystemWide();
    const Call calls[] = {
        {"value", [&] { return ax.copyAttributeValue(field, ax::VALUE).ok(); }},
        {"children", [&] { return ax.copyAttributeValue(appElement, ax::CHILDREN).ok(); }},
        {"focus", [&] { return ax.copyAttributeValue(sys, ax::FOCUSED_UI_ELEMENT).ok(); }},
        {"hit test", [&] { return ax.copyElementAtPosition(sys, {frame->midX(), frame->midY()}).ok(); }},
        {"press", [&] { return ax.performAction(button, ax::ACTION_PRESS) == AxError::success; }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        const auto start = MonoClock::now();
        // Whether a call answered is ignored here; only its duration is checked.
        bool answered = c.run();
        // Bounded by the port's budget, not the D-Bus default of 25 s.
        EXPECT_LT(MonoClock::now() - start, std::chrono::milliseconds(2500));
        (void)answered;
    }
    // A value read must fail while the app is stopped.
    EXPECT_FALSE(ax.copyAttributeValue(field, ax::VALUE).ok()) << "a stopped app cannot answer";
    app->cont();
}

// An app that lets one call run into the time-out is not asked again until its quiet time is over:
// a reading of dozens of calls then costs one time-out, not dozens, and the agent's thread is free.
// Each port here asks the app once while it is stopped; the app then answers again (the fixture's
// own port, which did not ask it meanwhile, reads it at once).
TEST_P(AccessibilityOnFixture, AnAppThatStopsAnsweringIsLeftAloneUntilItsQuietTimeIsOver) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        Duration quietFor;
        bool askedAgainSoon;
    };
    // Case one: with an hour of quiet time, the port keeps refusing after the app is back. Case
    // two: with 300 ms, the port asks again soon.
    for (const Case c : {Case{"quiet for an hour", 1h, false}, Case{"quiet for a moment", 300ms, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh port per case keeps one case's quiet state from affecting the next case or the
        // fixture's own ax.
        LinuxAccessibility port(LinuxAccessibilityOptions{.quietFor = c.quietFor});
        const AxElement appHere = port.createApplication(app->pid());
        const auto fieldHere = findRole(port, appHere, ax::ROLE_TEXT_FIELD);
        const auto buttonHere = findRole(port, appHere, ax::ROLE_BUTTON);
        ASSERT_TRUE(fieldHere && buttonHere);
        // A successful first read shows that the later failure comes from the stop.
        ASSERT_TRUE(port.copyAttributeValue(*fieldHere, ax::VALUE).ok());
        const std::size_t from = app->lineCount();

        app->stop();
        // This call runs into the time-out and starts the port's quiet time for the app.
        EXPECT_EQ(port.copyAttributeValue(*fieldHere, ax::VALUE).error, AxError::cannotComplete);
        app->cont();
        bool answers = false;
        for (int i = 0; i < 100 && !answers; ++i) {
            // The fixture's own port never asked during the stop, so it shows when the app answers
            // again; it polls up to 100 × 50 ms = 5 s.
            answers = ax.copyAttributeValue(field, ax::VALUE).ok();
            if (!answers) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(answers) << "the app did not come back";

        if (!c.askedAgainSoon) {
            // Every kind of call into it gives up without asking it.
            EXPECT_EQ(port.copyAttributeValue(*fieldHere, ax::VALUE).error, AxError::cannotComplete);
            EXPECT_EQ(port.copyAttributeValue(*fieldHere, ax::TITLE).error, AxError::cannotComplete);
            EXPECT_EQ(port.copyAttributeValue(appHere, ax::CHILDREN).error, AxError::cannotComplete);
            EXPECT_EQ(port.copyAttributeValue(appHere, ax::FOCUSED_UI_ELEMENT).error, AxError::cannotComplete);
            EXPECT_EQ(port.setAttributeValue(*fieldHere, ax::VALUE, std::string("x")), AxError::cannotComplete);
            EXPECT_EQ(port.performAction(*buttonHere, ax::ACTION_PRESS), AxError::cannotComplete);
            EXPECT_FALSE(port.isAttributeSettable(*fieldHere, ax::VALUE).ok());
            // A 300 ms wait with no "changed" line shows the refused write never reached the app.
            EXPECT_FALSE(app->waitForLine("changed text=\"x\"", from, 300ms)) << "the write reached the app";
            EXPECT_EQ(app->countLines("send text=", from), 0) << "the press reached the app";
        } else {
            bool back = false;
            for (int i = 0; i < 100 && !back; ++i) {
                // Polling for up to 5 s outlasts the 300 ms quiet time, after which the port must
                // ask the app again and succeed.
                back = port.copyAttributeValue(*fieldHere, ax::VALUE).ok();
                if (!back) std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(back) << "the app was never asked again";
        }
    }
}

// The input tap must give its verdict in time, whatever another thread is waiting for: a caller
// with a deadline is not held up by a slow call in progress, and the permission it reads on
// every event needs no call at all.
TEST_P(AccessibilityOnFixture, ACallerWithADeadlineIsNotHeldUpByAnotherThreadsSlowCall) {
    using namespace std::chrono_literals;
    // Each call may wait up to 1500 ms, within a 3000 ms budget; the 250 ms deadline below is far
    // shorter than either.
    LinuxAccessibility port(LinuxAccessibilityOptions{.callTimeout = 1500ms, .callBudget = 3000ms});
    const AxElement appHere = port.createApplication(app->pid());
    const auto fieldHere = findRole(port, appHere, ax::ROLE_TEXT_FIELD);
    ASSERT_TRUE(fieldHere);
    const auto frame = port.frame(*fieldHere);
    ASSERT_TRUE(frame);
    const Point middle{frame->midX(), frame->midY()};
    ASSERT_TRUE(port.isProcessTrusted());
    {
        // A 2 s deadline leaves enough time for an answering app, so the hit test behaves as it
        // does with no deadline.
        CallDeadline answerBy(MonoClock::now() + 2s);
        auto hit = port.copyElementAtPosition(port.createSystemWide(), middle);
        ASSERT_TRUE(hit.ok()) << "a deadline with time to spare changes nothing";
        EXPECT_EQ(*hit.value, *fieldHere);
    }

    app->stop();
    std::atomic<bool> slowDone{false};
    // This call blocks on the stopped app until its time-out, which occupies the port.
    std::thread slow([&] {
        (void)port.copyAttributeValue(*fieldHere, ax::VALUE);
        slowDone = true;
    });
    std::this_thread::sleep_for(200ms);  // the slow call holds the port now
    {
        const auto start = MonoClock::now();
        // The 250 ms deadline is far shorter than the 1500 ms the slow thread may wait, so calls
        // that queued behind it would fail the slowDone checks.
        CallDeadline answerBy(start + 250ms);
        // The permission must be answered without any call into the app, even while the port is
        // busy.
        EXPECT_TRUE(port.isProcessTrusted());
        EXPECT_FALSE(slowDone.load()) << "the permission waited for the slow call";
        auto extra = port.createApplication(app->pid());  // let go of below, while the port is busy
        // Calls that need the app must give up with cannotComplete inside the deadline instead of
        // waiting for the port.
        EXPECT_EQ(port.copyElementAtPosition(port.createSystemWide(), middle).error, AxError::cannotComplete);
        EXPECT_EQ(port.copyAttributeValue(appHere, ax::CHILDREN).error, AxError::cannotComplete);
        EXPECT_EQ(port.getPid(*fieldHere).error, AxError::cannotComplete);
        // slowDone still being false shows that every call above returned before the slow call
        // ended.
        EXPECT_FALSE(slowDone.load()) << "the caller waited for the slow call";
    }
    // The join comes before cont, so the slow call ends by its own time-out while the app is still
    // stopped.
    slow.join();
    app->cont();
    bool back = false;
    // Polls for up to 5 s for the port to read the field again after the app resumes.
    for (int i = 0; i < 100 && !back; ++i) {
        back = port.copyAttributeValue(*fieldHere, ax::VALUE).ok();
        if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back) << "the port did not recover once the app answered again";
    EXPECT_EQ(port.getPid(appHere).value, app->pid());
}

// Each test runs once per toolkit; the name generator gives the suffixes Gtk and Qt by index.
INSTANTIATE_TEST_SUITE_P(Toolkits, AccessibilityOnFixture,
                         ::testing::Values(Toolkit{"fl-fixture-chat-gtk", "ax_tree_gtk.txt"},
                                           Toolkit{"fl-fixture-chat-qt", "ax_tree_qt.txt"}),
                         [](const auto& p) { return std::string(p.index == 0 ? "Gtk" : "Qt"); });

}  // namespace
}  // namespace fl::desktop_test

namespace fl::desktop_test {
namespace {

// The terminal fixture is started on its own, with no parameterised fixture.
TEST(AccessibilityOnTerminal, TheTerminalIsATextAreaHoldingItsPromptLines) {
    FixtureApp term("fl-fixture-terminal");
    ASSERT_TRUE(term.started()) << term.startError();
    User user;
    ASSERT_TRUE(user.activate(term.window()));
    linux_port::LinuxAccessibility ax;
    auto area = findRole(ax, ax.createApplication(term.pid()), ax::ROLE_TEXT_AREA);
    ASSERT_TRUE(area);
    EXPECT_EQ(ax.stringAttribute(*area, ax::TITLE), "Terminal");
    // The initial value must be exactly the fixture's prompt, one command, its output and a new
    // prompt.
    EXPECT_EQ(ax.stringAttribute(*area, ax::VALUE), "user@host:~$ ls\nnotes.txt\nuser@host:~$ ");
    auto focused = ax.elementAttribute(ax.createSystemWide(), ax::FOCUSED_UI_ELEMENT);
    ASSERT_TRUE(focused);
    EXPECT_EQ(*focused, *area);

    const auto from = term.lineCount();
    // After typing and Return, the fixture logs an activate line; the area's value is then
    // searched rather than compared, because the earlier lines stay in it.
    user.type("echo hi");
    user.key(0xff0d);  // Return
    ASSERT_TRUE(term.waitForLine("activate text=\"echo hi\"", from));
    auto value = ax.stringAttribute(*area, ax::VALUE).value_or("");
    EXPECT_NE(value.find("ran: echo hi\nuser@host:~$ "), std::string::npos) << value;
}

}  // namespace
}  // namespace fl::desktop_test
