/*
 * Exercises AccessibilityManager against a simulated desktop, accessibility layer and workspace,
 * all driven by a virtual executor so that timed retries run without real waiting. The fixture
 * builds the collaborators in declaration order, registers the app under test as monitored and
 * active through addActiveApp, and replaces the manager's sleep with a recorder, so back-off
 * pauses show up as a list of durations. Tests then compare the manager's results with node ids
 * and check the lines it printed to a capturing console. Derived fixtures set up window layouts
 * for three searches: for submit controls, for input fields near a click and for focus recovery.
 */
#include "accessibility/accessibility_manager.h"
#include "ports/ax_names.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/fixtures.h"
#include "sim/sim_workspace.h"

#include "sim_specs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace fl {
namespace {

namespace fs = std::filesystem;
using axtest::appNamed;
using axtest::Spec;
using sim::SimNodeId;

// Builds an input-kind target. The tests give a target one selector or several, as the Send target
// below pairs a role with a title.
UITarget inputTarget(std::string id, std::vector<UISelector> selectors) {
    return UITarget{std::move(id), TargetType::input, std::move(selectors)};
}
UITarget submitTarget(std::string id, std::vector<UISelector> selectors) {
    return UITarget{std::move(id), TargetType::submit, std::move(selectors)};
}
// Selectors shared by the derived fixtures: text areas by role, buttons by role, and the Send
// control by its name.
const UISelector ROLE_TEXT_AREA{SelectorType::role, MatchOperator::equals, "AXTextArea"};
const UISelector ROLE_BUTTON{SelectorType::role, MatchOperator::equals, "AXButton"};
const UISelector TITLE_SEND{SelectorType::name, MatchOperator::equals, "Send"};

// Base fixture. Each test gets its own executor, simulated desktop, registry and manager, so the
// only state left between tests is files under the config home.
class AccessibilityManagerTest : public ::testing::Test {
protected:
    // Removes the per-test config home, including the settings file the wake-up test has the
    // Electron bridge write there.
    ~AccessibilityManagerTest() override { fs::remove_all(configHome_); }

    // An app the user is working in: running, frontmost, listed and active in the registry.
    Pid addActiveApp(const std::string& name, std::vector<UITarget> targets) {
        const Pid pid = desktop_.addApp(appNamed(name));
        desktop_.activate(pid);
        // Lists the app with the same name in both of its first two fields and with the given
        // targets, then makes it the registry's active app under its pid.
        targets_.updateConfigs({MonitoredApp{name, name, true, std::move(targets), std::nullopt}});
        targets_.setActiveApp(name, pid);
        // Clears what the registry printed while being set up, so each test's expectations see
        // only the manager's lines.
        console_.clear();
        return pid;
    }

    AxElement element(SimNodeId node) { return ax_.handleFor(node); }
    // Maps a result back to its node, with 0 standing for no element, so comparing against a node
    // id also catches a missing result.
    SimNodeId nodeOf(const std::optional<AxElement>& e) { return e ? sim::SimAccessibility::nodeOf(*e) : 0; }

    // Joins the process id and the running test's name, so concurrent test processes and different
    // tests do not share a config home.
    static fs::path freshConfigHome() {
        return fs::temp_directory_path() / ("fl-axm-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    VirtualExecutor ex_;
    sim::SimDesktop desktop_{ex_};
    sim::SimAccessibility ax_{desktop_};
    sim::SimWorkspace workspace_{desktop_};
    CapturingConsole console_;
    TargetManager targets_{console_};
    fs::path configHome_ = freshConfigHome();
    std::vector<Duration> slept_;
    // Optional hook a test sets to change the desktop while the manager is paused, for example to
    // add a control during one particular back-off step.
    std::function<void(Duration)> onSleep_;
    // Declared last because members are built in declaration order, and this initializer passes
    // configHome_ and references to the members above. Moving it up would hand it unbuilt objects.
    AccessibilityManager manager_{ax_, workspace_, targets_, ElectronAxBridge(configHome_, console_), console_,
                                  [this](Duration d) {
                                      // The sleep callback records the duration and returns at
                                      // once, so a back-off costs no real time and its schedule
                                      // can be checked exactly.
                                      slept_.push_back(d);
                                      if (onSleep_) onSleep_(d);
                                  }};
};

// ---- text ------------------------------------------------------------------------------------

TEST_F(AccessibilityManagerTest, TerminalCommandExtraction) {
    struct Case {
        const char* name;
        std::string raw;
        std::optional<std::string> command;
        std::string printed;
    };
    // Each case gives a raw buffer, the command expected from it and the single line printed.
    // "Extracted terminal command" shows that a prompt was found on the last non-blank line and
    // cut off; "Final terminal text" shows that the line was kept whole. Lengths count characters:
    // "git push origin" is 15 once the colour codes and trailing blank lines are dropped, and
    // "échos ✓" is 7 though its UTF-8 form is longer. A prompt with nothing typed after it still
    // reports 0 characters and yields no command.
    const std::vector<Case> cases = {
        {"percent prompt, colours and trailing blank lines",
         "Last login: Mon on ttys001\n\x1b[1;32muser@mac\x1b[0m ~/src % \x1b[36mgit push origin\x1b[0m\n\n   \n\t\n",
         "git push origin", "[AX] Extracted terminal command: 15 characters"},
        {"a dollar sign the user typed stays in the command", "bash-5.2$ export TOKEN=$SECRET_VALUE",
         "export TOKEN=$SECRET_VALUE", "[AX] Extracted terminal command: 26 characters"},
        {"a comment after the secret does not cut it off", "user@host:~/src$ export KEY=sk_live_4f9a2b # prod",
         "export KEY=sk_live_4f9a2b # prod", "[AX] Extracted terminal command: 32 characters"},
        {"percent and tilde after the secret", "me % curl -u admin:s3cr3t% ~/upload",
         "curl -u admin:s3cr3t% ~/upload", "[AX] Extracted terminal command: 30 characters"},
        {"zsh prompt in the home folder: tilde, then the percent sign", "user@mac ~ % git status", "git status",
         "[AX] Extracted terminal command: 10 characters"},
        {"a typed assignment is never taken for a prompt", "KEY=abc123 # staging", "KEY=abc123 # staging",
         "[AX] Final terminal text: 20 characters"},
        {"only the last line's prompt is stripped", "a$ one\nb$ echo $HOME # two", "echo $HOME # two",
         "[AX] Extracted terminal command: 16 characters"},
        {"fancy prompt character", "~/work ❯ ls -la", "ls -la", "[AX] Extracted terminal command: 6 characters"},
        {"root prompt", "root@box:/# rm -rf /tmp/x", "rm -rf /tmp/x", "[AX] Extracted terminal command: 13 characters"},
        {"carriage returns end lines too", "old % stale\r\nuser % fresh cmd\r\n", "fresh cmd",
         "[AX] Extracted terminal command: 9 characters"},
        {"a line of no-break spaces counts as blank", "me % top\n\u00A0\u2003\n", "top",
         "[AX] Extracted terminal command: 3 characters"},
        {"line without a prompt is taken whole, blanks kept", "  no prompt here", "  no prompt here",
         "[AX] Final terminal text: 16 characters"},
        {"prompt with nothing typed", "user@mac ~ %   ", std::nullopt, "[AX] Extracted terminal command: 0 characters"},
        {"blank buffer", "\n  \n\t\n\n", std::nullopt, "[AX] Final terminal text: 0 characters"},
        {"empty buffer", "", std::nullopt, "[AX] Final terminal text: 0 characters"},
        {"non-ASCII command length counts characters", "% échos ✓", "échos ✓",
         "[AX] Extracted terminal command: 7 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so each case is checked against exactly one printed line.
        console_.clear();
        EXPECT_EQ(manager_.extractTerminalCommand(c.raw), c.command);
        EXPECT_EQ(console_.lines(), std::vector<std::string>{c.printed});
    }
}

TEST_F(AccessibilityManagerTest, GetTextReadsTheTerminalCommandOnlyInTerminalApps) {
    struct Case {
        const char* app;
        std::optional<std::string> value;  // absent: the element has no AXValue
        std::optional<std::string> text;
        std::vector<std::string> printed;
    };
    // The active app decides whether the terminal rule applies. In slack, "cost: 5$ total" stays
    // whole, while in iterm2 "me$ deploy --token abc" loses its prompt, leaving 18 characters. An
    // empty value gives no text but still prints the regular-extraction line; a missing AXValue
    // gives no text and prints nothing.
    const std::vector<Case> cases = {
        {"slack", "cost: 5$ total", "cost: 5$ total", {"Using regular extraction"}},
        {"iterm2", "me$ deploy --token abc", "deploy --token abc",
         {"Using regular extraction", "[AX] Extracted terminal command: 18 characters"}},
        // Grouping ignores case and knows the Linux terminals by their window class.
        {"Terminal", "me$ ls", "ls", {"Using regular extraction", "[AX] Extracted terminal command: 2 characters"}},
        {"konsole", "me$ ls -l", "ls -l", {"Using regular extraction", "[AX] Extracted terminal command: 5 characters"}},
        {"discord", "me$ ls", "me$ ls", {"Using regular extraction"}},
        {"slack", "", std::nullopt, {"Using regular extraction"}},
        {"slack", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app) + " / " + c.value.value_or("<none>"));
        // Each case registers a fresh active app, which also clears the console, and reads a plain
        // group element holding the case's value.
        const Pid pid = addActiveApp(c.app, {});
        const SimNodeId window = desktop_.addWindow(pid, "w", makeRect(0, 0, 500, 500));
        const SimNodeId field = desktop_.addElement(window, Spec("AXGroup").value(c.value));
        EXPECT_EQ(manager_.getText(element(field)), c.text);
        EXPECT_EQ(console_.lines(), c.printed);
    }
    // With no active app the value is returned as it is.
    targets_.setActiveApp("nothing listed", 1);
    // Notes is neither listed nor activated, and a value shaped like a prompt line comes back
    // whole.
    const Pid pid = desktop_.addApp(appNamed("Notes"));
    const SimNodeId field = desktop_.addElement(desktop_.addWindow(pid, "w", makeRect(0, 0, 9, 9)),
                                                Spec("AXTextArea").value("a % b"));
    EXPECT_EQ(manager_.getText(element(field)), "a % b");
}

TEST_F(AccessibilityManagerTest, GetTextOfASimTerminalBufferIsTheCommandBeingTyped) {
    sim::TerminalAppOptions options;
    options.history = {"Last login: Sat Dec 12 09:14:03 on ttys000", "user@host ~ % ls", "notes.txt"};
    options.command = "curl -H 'Authorization: Bearer $TOKEN_VALUE' https://api";
    // The terminal's buffer node holds the history lines and then the command being typed.
    const auto terminal = sim::addTerminalApp(desktop_, options);
    // The backend lists the terminal under its lower-cased name.
    targets_.updateConfigs({MonitoredApp{"t", "terminal", true, {}, std::nullopt}});
    targets_.setActiveApp("Terminal", terminal.pid);
    console_.clear();
    // The whole command, the dollar sign and all: only the prompt is cut.
    EXPECT_EQ(manager_.getText(element(terminal.buffer)), options.command);
    // 56 is the full length of the command, so neither the quoted header nor the dollar sign cut
    // anything off.
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"Using regular extraction",
                                                          "[AX] Extracted terminal command: 56 characters"}));
}

TEST_F(AccessibilityManagerTest, GetTextInATerminalReadsTheLineAtTheInsertionPoint) {
    sim::TerminalAppOptions options;
    options.command = "export TOKEN=abc";
    const auto terminal = sim::addTerminalApp(desktop_, options);
    targets_.updateConfigs({MonitoredApp{"t", "terminal", true, {}, std::nullopt}});
    targets_.setActiveApp("Terminal", terminal.pid);
    struct Case {
        const char* what;
        std::string buffer;
        std::size_t caret;  // offset of the insertion point in `buffer`
        std::optional<std::string> command;
    };
    // The prompt "user@host ~ % " is 14 characters, so in typing the command occupies offsets 14
    // to 29 and the newline sits at 30.
    const std::string typing = "user@host ~ % export TOKEN=abc\n";
    // Offset 23 falls inside "export TOKEN=abc", so the prompt line is read even though the job
    // line comes last. Offset 32 lies on the blank lines below. In the third buffer, offset 40
    // lies on the last prompt line, which has nothing typed after it, so the earlier "ls" is not
    // returned.
    const std::vector<Case> cases{
        // A job's output came out below the prompt's line: the last line is not what is typed.
        {"output below the caret", typing + "[1]+  Done  make\n", 23, "export TOKEN=abc"},
        // After a long line wrapped, some terminals put the caret on the blank screen below it.
        {"caret misplaced below", typing + "\n\n", typing.size() + 1, "export TOKEN=abc"},
        // An empty prompt at the caret is an empty command, whatever ran before.
        {"empty prompt", "user@host ~ % ls\nnotes.txt\nuser@host ~ % \n", 40, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The value and the text before and after the caret are set together, split at the case's
        // offset, so the three attributes agree.
        desktop_.setValue(terminal.buffer, c.buffer);
        desktop_.setAttribute(terminal.buffer, std::string(ax::VALUE_BEFORE_INSERTION_POINT), c.buffer.substr(0, c.caret));
        desktop_.setAttribute(terminal.buffer, std::string(ax::VALUE_AFTER_INSERTION_POINT), c.buffer.substr(c.caret));
        EXPECT_EQ(manager_.getText(element(terminal.buffer)), c.command);
    }
}

TEST_F(AccessibilityManagerTest, ReplaceTextWritesUnlessTheFieldIsReadOnly) {
    struct Case {
        const char* name;
        bool settable;
        bool settableQueryFails;
        bool written;
        std::vector<std::string> printed;
    };
    // A field that reports itself not settable is left unchanged, with a message. When the
    // settable query itself fails, the write still goes ahead, so a failed query is not taken to
    // mean read-only.
    const std::vector<Case> cases = {
        {"settable field", true, false, true, {}},
        {"read-only field", false, false, false, {"[AX] Element is Read-Only. Cannot redact."}},
        {"settable query fails: still written", true, true, true, {}},
    };
    const Pid pid = addActiveApp("slack", {});
    const SimNodeId window = desktop_.addWindow(pid, "w", makeRect(0, 0, 500, 500));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        // Clears the failure injected for the previous case; the third case injects its own just
        // before replaceText.
        ax_.clearFailures();
        const SimNodeId field = desktop_.addElement(
            window, Spec("AXTextArea").value("key sk-123").valueSettable(c.settable));
        if (c.settableQueryFails) ax_.failCalls(sim::AxCall::isAttributeSettable, AxError::cannotComplete);
        EXPECT_EQ(manager_.replaceText(element(field), "key [REDACTED]"), c.written);
        EXPECT_EQ(desktop_.value(field), c.written ? "key [REDACTED]" : "key sk-123");
        EXPECT_EQ(console_.lines(), c.printed);
    }
}

TEST_F(AccessibilityManagerTest, FailedWriteIsReported) {
    const Pid pid = addActiveApp("slack", {});
    const SimNodeId field = desktop_.addElement(desktop_.addWindow(pid, "w", makeRect(0, 0, 50, 50)),
                                                Spec("AXTextArea").value("x"));
    // When the write itself fails, replaceText reports false and the field keeps "x".
    ax_.failCalls(sim::AxCall::setAttributeValue, AxError::cannotComplete);
    EXPECT_FALSE(manager_.replaceText(element(field), "y"));
    EXPECT_EQ(desktop_.value(field), "x");
}

// ---- geometry --------------------------------------------------------------------------------

TEST_F(AccessibilityManagerTest, WindowSizedOverlayFromNinetyFivePercent) {
    struct Case {
        const char* name;
        Rect frame;
        bool overlay;
        std::vector<std::string> printed;
    };
    // The threshold is inclusive: a 1000 by 950 element in the 1000 by 1000 window counts as 95 %
    // and is an overlay, while 1000 by 949 (94.9 %) is not. An 80 by 30 button is far below the
    // threshold. Only overlays print a line.
    const std::vector<Case> cases = {
        {"exactly 95 %", makeRect(0, 0, 1000, 950), true,
         {"⚠️ [AX] Detected window-sized overlay (covers 95% of window)"}},
        {"94.9 %", makeRect(0, 0, 1000, 949), false, {}},
        {"whole window", makeRect(0, 0, 1000, 1000), true,
         {"⚠️ [AX] Detected window-sized overlay (covers 100% of window)"}},
        {"button", makeRect(900, 950, 80, 30), false, {}},
    };
    const Pid pid = addActiveApp("slack", {});
    const SimNodeId window = desktop_.addWindow(pid, "w", makeRect(0, 0, 1000, 1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        const SimNodeId node = desktop_.addElement(window, Spec("AXGroup").frame(c.frame));
        EXPECT_EQ(manager_.isWindowSizedOverlay(element(node)), c.overlay);
        EXPECT_EQ(console_.lines(), c.printed);
    }

    // No frame, or a window without area: not an overlay.
    const SimNodeId flat = desktop_.addWindow(pid, "flat", makeRect(0, 0, 1000, 0));
    const SimNodeId inFlat = desktop_.addElement(flat, Spec("AXGroup").frame(makeRect(0, 0, 10, 0)));
    EXPECT_FALSE(manager_.isWindowSizedOverlay(element(inFlat)));
    const SimNodeId frameless = desktop_.addElement(window, Spec("AXGroup"));
    // Removing AXFrame leaves the manager with no frame to measure.
    desktop_.removeAttribute(frameless, "AXFrame");
    EXPECT_FALSE(manager_.isWindowSizedOverlay(element(frameless)));
}

// ---- submit controls -------------------------------------------------------------------------

class SubmitTest : public AccessibilityManagerTest {
protected:
    SubmitTest() {
        // The Send target needs both the button role and the title Send; the pane spans the bottom
        // 200 points of the 1000 by 800 window.
        pid_ = addActiveApp("slack", {inputTarget("in", {ROLE_TEXT_AREA}), submitTarget("send", {ROLE_BUTTON, TITLE_SEND})});
        window_ = desktop_.addWindow(pid_, "w", makeRect(0, 0, 1000, 800));
        pane_ = desktop_.addElement(window_, Spec("AXGroup").frame(makeRect(0, 600, 1000, 200)));
    }
    SimNodeId addSendButton() {
        // The button spans 900 to 980 by 700 to 740, so click_ at (920, 720) falls inside it.
        return desktop_.addElement(pane_, Spec("AXButton").title("Send").frame(makeRect(900, 700, 80, 40)));
    }

    const Point click_{920, 720};
    Pid pid_ = 0;
    SimNodeId window_ = 0;
    SimNodeId pane_ = 0;
};

TEST_F(SubmitTest, HitThatMatchesIsTakenAtOnce) {
    const SimNodeId button = addSendButton();
    // The clicked element itself satisfies the Send target, so no pause is taken.
    EXPECT_EQ(nodeOf(manager_.findSubmitElement(element(button), click_)), button);
    EXPECT_TRUE(slept_.empty());
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"🎯 [AX] Found submit element early"});
}

TEST_F(SubmitTest, ControlThatAppearsDuringTheBackOffIsFound) {
    SimNodeId button = 0;
    // The app finishes building its tree during the second pause.
    onSleep_ = [&](Duration d) {
        // Adds the button when the 10 ms pause is requested, so only the look after that pause can
        // see it.
        if (d == 10ms) button = addSendButton();
    };
    // The hit passed in is the pane, not a button, so the button must be found by looking again
    // after the pauses. The slept_ check also shows the hook ran: otherwise button would stay 0
    // and equal nodeOf of an empty result.
    EXPECT_EQ(nodeOf(manager_.findSubmitElement(element(pane_), click_)), button);
    EXPECT_EQ(slept_, (std::vector<Duration>{5ms, 10ms}));
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"🎯 [AX] Found submit element after 10ms backoff!"});
}

TEST_F(SubmitTest, NoControlAfterThreePausesOf35msInAll) {
    // Attach has the button role but not the title, so the Send target never matches. The manager
    // pauses 5, 10 and 20 ms, 35 ms in all, and then gives up.
    const SimNodeId other = desktop_.addElement(
        pane_, Spec("AXButton").title("Attach").frame(makeRect(900, 700, 80, 40)));
    EXPECT_EQ(manager_.findSubmitElement(element(other), click_), std::nullopt);
    EXPECT_EQ(slept_, (std::vector<Duration>{5ms, 10ms, 20ms}));
    EXPECT_EQ(console_.lines(),
              std::vector<std::string>{"❌ [AX] Failed to find submit button after backoff retries"});
}

TEST_F(SubmitTest, WithoutSubmitTargetsEveryClickWaitsTheFullBackOff) {
    // Relisting slack with no targets leaves nothing for a submit control to match, so even the
    // real Send button costs the full back-off.
    targets_.updateConfigs({MonitoredApp{"slack", "slack", true, {}, std::nullopt}});
    const SimNodeId button = addSendButton();
    EXPECT_EQ(manager_.findSubmitElement(element(button), click_), std::nullopt);
    EXPECT_EQ(slept_, (std::vector<Duration>{5ms, 10ms, 20ms}));
}

TEST_F(SubmitTest, WindowSizedOverlayIsNeverTheSubmitControl) {
    addSendButton();
    // A transparent layer over the whole window that happens to match the selectors.
    const SimNodeId overlay = desktop_.addElement(
        window_, Spec("AXButton").title("Send").frame(makeRect(0, 0, 1000, 800)));
    EXPECT_EQ(manager_.findSubmitElement(element(overlay), click_), std::nullopt);
    // Four overlay lines: the overlay is measured at the first look and again after each of the
    // three pauses, and is rejected every time.
    EXPECT_EQ(console_.count("⚠️ [AX] Detected window-sized overlay (covers 100% of window)"), 4u);
    EXPECT_EQ(console_.lines().back(), "❌ [AX] Failed to find submit button after backoff retries");
}

// ---- input fields near a click ---------------------------------------------------------------

class InputNearTest : public AccessibilityManagerTest {
protected:
    InputNearTest() {
        // The second input target accepts any button, so a button could itself pass as an input
        // field. The skipped-roles test still gets nothing from its button, which covers the
        // click.
        pid_ = addActiveApp("slack", {inputTarget("in", {ROLE_TEXT_AREA}), inputTarget("later", {ROLE_BUTTON})});
        window_ = desktop_.addWindow(pid_, "w", makeRect(0, 0, 2000, 1000));
    }
    SimNodeId field(SimNodeId parent, Rect frame) {
        return desktop_.addElement(parent, Spec("AXTextArea").frame(frame));
    }

    Pid pid_ = 0;
    SimNodeId window_ = 0;
};

TEST_F(InputNearTest, OfTwoCandidatesBesideTheClickTheVerticallyNearestWins) {
    const SimNodeId left = field(window_, makeRect(100, 100, 300, 40));   // midY 120
    const SimNodeId right = field(window_, makeRect(450, 600, 300, 40));  // midY 620
    // Click (420, 590) is 30 points from the right field's middle and 470 from the left's. At
    // (420, 200) the distances are 80 and 420, so the left field wins.
    EXPECT_EQ(nodeOf(manager_.findInputNear({420, 590})), right);
    EXPECT_EQ(nodeOf(manager_.findInputNear({420, 200})), left);
}

TEST_F(InputNearTest, LoneCandidateInTheBandWinsOverACloserOneOutsideIt) {
    const SimNodeId inBand = field(window_, makeRect(100, 100, 300, 40));
    field(window_, makeRect(1200, 880, 300, 40));  // vertically right next to the click, 600 points away
    // The field at x 100 to 400 is 200 points left of the click and 780 points above it. It still
    // wins over the field 600 points to the right, which falls outside the band.
    EXPECT_EQ(nodeOf(manager_.findInputNear({600, 900})), inBand);
}

TEST_F(InputNearTest, EmptyBandFallsBackToEveryCandidateAndTiesKeepTheFirst) {
    const SimNodeId first = field(window_, makeRect(1500, 100, 100, 40));
    const SimNodeId tie = field(window_, makeRect(1700, 100, 100, 40));
    const SimNodeId far = field(window_, makeRect(1500, 800, 100, 40));
    // Every field is at least 1490 points right of x 10, so the band is empty. At y 110 the first
    // and tie fields are both 10 points from their midY of 120, and the one added first wins. At y
    // 700 the far field (midY 820, 120 away) beats the others (580 away).
    EXPECT_EQ(nodeOf(manager_.findInputNear({10, 110})), first);
    EXPECT_EQ(nodeOf(manager_.findInputNear({10, 700})), far);
    (void)tie;
}

TEST_F(InputNearTest, SkippedRolesHideTheirSubtreesAndDepthIsLimited) {
    // Each of these three elements covers the click at (50, 30) and contains a text area that also
    // covers it. None of those text areas is returned, so the search does not descend into a
    // button, a static text or an element without a role.
    const SimNodeId button = desktop_.addElement(window_, Spec("AXButton").frame(makeRect(0, 0, 500, 500)));
    field(button, makeRect(10, 10, 100, 40));
    const SimNodeId text = desktop_.addElement(window_, Spec("AXStaticText").frame(makeRect(0, 0, 500, 500)));
    field(text, makeRect(10, 10, 100, 40));
    const SimNodeId roleless = desktop_.addElement(window_, Spec("AXGroup").frame(makeRect(0, 0, 500, 500)));
    desktop_.removeAttribute(roleless, "AXRole");
    field(roleless, makeRect(10, 10, 100, 40));
    // Window at depth 0; groups at depths 1..24; a field at depth 25 is never visited.
    std::vector<SimNodeId> chain{window_};
    // chain[depth] is the group at that depth, so chain[24] is at depth 24 and the field under it
    // at depth 25.
    for (int depth = 1; depth <= 24; ++depth) {
        chain.push_back(desktop_.addElement(chain.back(), Spec("AXGroup").frame(makeRect(0, 0, 500, 500))));
    }
    field(chain[24], makeRect(10, 10, 100, 40));
    // Every field covering the click here is either past the depth limit or under a skipped
    // element, so nothing is found.
    EXPECT_EQ(manager_.findInputNear({50, 30}), std::nullopt);

    // One level shallower, at depth 24, the field is within reach and is found.
    const SimNodeId deepest = field(chain[23], makeRect(10, 10, 100, 40));  // depth 24
    EXPECT_EQ(nodeOf(manager_.findInputNear({50, 30})), deepest);
}

// An app whose fields are of several kinds lists one input target per kind; a field any of them
// takes is an input field, wherever the target stands in the list.
TEST_F(AccessibilityManagerTest, EveryInputTargetOfTheAppIsConsulted) {
    const UISelector roleTextField{SelectorType::role, MatchOperator::equals, "AXTextField"};
    const UISelector classComposer{SelectorType::domClass, MatchOperator::contains, "composer"};
    const Pid pid = addActiveApp("hexchat", {inputTarget("area", {ROLE_TEXT_AREA}), submitTarget("send", {ROLE_BUTTON, TITLE_SEND}),
                                             inputTarget("line", {roleTextField}), inputTarget("editor", {classComposer})});
    const SimNodeId window = desktop_.addWindow(pid, "w", makeRect(0, 0, 2000, 1000));
    const SimNodeId line = desktop_.addElement(window, Spec("AXTextField").frame(makeRect(100, 900, 600, 40)));
    const SimNodeId composer =
        desktop_.addElement(window, Spec("AXGroup").domClassList({"ql-editor", "composer"}).frame(makeRect(900, 100, 600, 300)));
    const SimNodeId send = desktop_.addElement(window, Spec("AXButton").title("Send").frame(makeRect(720, 900, 80, 40)));
    const SimNodeId label = desktop_.addElement(window, Spec("AXStaticText").frame(makeRect(100, 850, 600, 40)));

    EXPECT_TRUE(manager_.isInputTarget(element(line))) << "the second input target";
    EXPECT_TRUE(manager_.isInputTarget(element(composer))) << "the third input target";
    EXPECT_FALSE(manager_.isInputTarget(element(send))) << "a submit target is not an input target";
    EXPECT_FALSE(manager_.isInputTarget(element(label)));

    // A click on Send finds the field beside it, though no field matches the first input target.
    EXPECT_EQ(nodeOf(manager_.findInputNear({760, 920})), line);
    // Fields of every kind are candidates; the one beside the click wins.
    EXPECT_EQ(nodeOf(manager_.findInputNear({1200, 380})), composer);
    // The text area is the first kind of field, but its midY of 520 is 400 points above a click at
    // y 920, while the text field's midY equals that y.
    const SimNodeId area = desktop_.addElement(window, Spec("AXTextArea").frame(makeRect(100, 500, 600, 40)));
    EXPECT_EQ(nodeOf(manager_.findInputNear({760, 920})), line) << "a field of the first kind farther away loses";
    // The point (400, 510) falls inside the new text area, so it wins there.
    EXPECT_EQ(nodeOf(manager_.findInputNear({400, 510})), area);
}

TEST_F(InputNearTest, NothingWithoutAFocusedWindowOrAnActiveApp) {
    // A field is present, so each empty result below comes from the missing frontmost app, the
    // missing window or the unlisted app.
    field(window_, makeRect(0, 0, 100, 40));
    // With no frontmost app, nothing is found and nothing is printed.
    desktop_.clearFrontmost();
    EXPECT_EQ(manager_.findInputNear({50, 20}), std::nullopt);
    EXPECT_TRUE(console_.lines().empty());

    const Pid windowless = desktop_.addApp(appNamed("Empty"));
    // A frontmost app with no window prints the focused-window failure.
    desktop_.activate(windowless);
    EXPECT_EQ(manager_.findInputNear({50, 20}), std::nullopt);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"❌ [AX] Could not get focused window"});

    desktop_.activate(pid_);
    // The frontmost app is restored, but the registry's active app is unlisted, so no targets
    // apply: nothing is found near the click, and even the window is not an input target.
    targets_.setActiveApp("unlisted", 1);
    EXPECT_EQ(manager_.findInputNear({50, 20}), std::nullopt);
    EXPECT_FALSE(manager_.isInputTarget(element(window_)));
}

// ---- focus -----------------------------------------------------------------------------------

class FocusTest : public AccessibilityManagerTest {
protected:
    FocusTest() {
        pid_ = addActiveApp("slack", {});
        // The app has no targets; the field is the window's only element, along its bottom edge.
        field_ = desktop_.addElement(desktop_.addWindow(pid_, "w", makeRect(0, 0, 500, 500)),
                                     Spec("AXTextArea").frame(makeRect(0, 400, 500, 50)));
    }
    std::vector<std::string> wakeWrites() {
        // Collects the attributes set to true on the app's application node, in write order; the
        // focus tests read these to see whether a wake-up was sent.
        std::vector<std::string> out;
        for (const auto& w : ax_.writes()) {
            if (w.node == desktop_.applicationNode(pid_) && w.value == AxValue(true)) out.push_back(w.attribute);
        }
        return out;
    }

    Pid pid_ = 0;
    SimNodeId field_ = 0;
};

TEST_F(FocusTest, FocusedElementIsReturnedAtOnce) {
    // With focus already set, the first read succeeds and no wake-up writes are made.
    desktop_.focus(field_);
    auto handle = spawn(ex_, manager_.getFocusedElement());
    ex_.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(nodeOf(handle.get()), field_);
    EXPECT_TRUE(wakeWrites().empty());
}

TEST_F(FocusTest, FocusRecoveredOnTheThirdAttempt) {
    desktop_.clearFocus(pid_);
    auto handle = spawn(ex_, manager_.getFocusedElement());
    ex_.runUntilIdle();
    // The first empty read triggers the wake-up: the two attributes are set true on the
    // application, in this order, before any wait.
    EXPECT_EQ(wakeWrites(), (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
    // Focus returns at 120 ms. Attempts come every 50 ms, so retry #1 at 50 ms and retry #2 at 100
    // ms miss, and retry #3 at 150 ms finds the field. That is why 149 ms is not enough and one
    // more millisecond is.
    ex_.postAfter(120ms, [&] { desktop_.focus(field_); });
    ex_.advance(149ms);
    EXPECT_FALSE(handle.done()) << "attempts at 50 and 100 ms found nothing";
    ex_.advance(1ms);
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(nodeOf(handle.get()), field_);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"✅ [AX] Focus recovered on retry #3"});
}

TEST_F(FocusTest, GivesUpAfterFortyAttempts) {
    desktop_.clearFocus(pid_);
    auto handle = spawn(ex_, manager_.getFocusedElement());
    // Forty retries 50 ms apart end at 2000 ms, so at 1999 ms the last one is still pending;
    // giving up prints nothing.
    ex_.advance(1999ms);
    EXPECT_FALSE(handle.done());
    ex_.advance(1ms);
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(handle.get(), std::nullopt);
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(FocusTest, AnAppThatExposesNoWindowIsDecidedAtOnceAndReportedOncePerApp) {
    std::vector<std::string> reported;
    manager_.setUnreadableAppListener([&](const std::string& app) { reported.push_back(app); });
    const Pid xterm = desktop_.addApp(appNamed("XTerm"));
    const Pid other = desktop_.addApp(appNamed("Xev"));
    // XTerm is activated three times and Xev once. Each result is immediate, with no wait, yet the
    // listener and the console each hear about an app only the first time.
    for (const Pid pid : {xterm, xterm, other, xterm}) {
        desktop_.activate(pid);
        auto handle = spawn(ex_, manager_.getFocusedElement());
        ex_.runUntilIdle();
        ASSERT_TRUE(handle.done()) << "no focus-recovery wait";
        EXPECT_EQ(handle.get(), std::nullopt);
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"XTerm", "Xev"}));
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"⚠️ [AX] XTerm exposes no text: its submissions pass unscanned.",
                                                          "⚠️ [AX] Xev exposes no text: its submissions pass unscanned."}));
    // An app with a window but no focus yet still gets the recovery: its tree may be on its way.
    desktop_.activate(pid_);
    desktop_.clearFocus(pid_);
    auto handle = spawn(ex_, manager_.getFocusedElement());
    // The recovery runs its full 2000 ms, and the listener is not called for an app that has a
    // window.
    ex_.advance(1999ms);
    EXPECT_FALSE(handle.done());
    ex_.advance(1ms);
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(reported.size(), 2u);
}

TEST_F(FocusTest, CancellationDoesNotCutTheAttemptsShort) {
    desktop_.clearFocus(pid_);
    std::atomic<int> reads{0};
    // Counts reads of the focused-element attribute through the call hook.
    ax_.setCallHook([&](const sim::AxCallInfo& call) {
        if (call.name == "AXFocusedUIElement") ++reads;
    });
    auto handle = spawn(ex_, manager_.getFocusedElement());
    ex_.runUntilIdle();
    // Cancelled after the first read, the task still makes all 41 reads (the first and forty
    // retries) and ends with no element.
    handle.cancel();
    ex_.advance(1ms);
    ex_.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(handle.get(), std::nullopt);
    EXPECT_EQ(reads.load(), 41);
}

TEST_F(FocusTest, NothingWhenUntrustedOrWithoutAFrontmostApp) {
    ax_.setTrusted(false);
    // An untrusted process gets no element, at once.
    auto untrusted = spawn(ex_, manager_.getFocusedElement());
    ex_.runUntilIdle();
    ASSERT_TRUE(untrusted.done());
    EXPECT_EQ(untrusted.get(), std::nullopt);

    ax_.setTrusted(true);
    desktop_.clearFrontmost();
    auto noFront = spawn(ex_, manager_.getFocusedElement());
    ex_.runUntilIdle();
    ASSERT_TRUE(noFront.done());
    EXPECT_EQ(noFront.get(), std::nullopt);
    // Neither case reaches the wake-up step; the check covers both, since the recorded writes were
    // never cleared.
    EXPECT_TRUE(wakeWrites().empty());
}

// ---- small queries and wake-up ---------------------------------------------------------------

TEST_F(AccessibilityManagerTest, PointAndProcessQueriesReportFailures) {
    const Pid pid = addActiveApp("slack", {});
    const SimNodeId field = desktop_.addElement(desktop_.addWindow(pid, "w", makeRect(100, 100, 500, 500)),
                                                Spec("AXTextArea").frame(makeRect(100, 500, 500, 50)));
    // The fractional point (300.25, 520.5) lies inside the field, which spans 100 to 600 by 500 to
    // 550.
    EXPECT_EQ(nodeOf(manager_.elementAtPosition({300.25, 520.5})), field);
    EXPECT_EQ(manager_.pidOfElement(element(field)), pid);
    EXPECT_EQ(manager_.stringAttribute(element(field), "AXRole"), "AXTextArea");
    EXPECT_TRUE(console_.lines().empty());

    // (5, 5) is outside the window, so no element is found there.
    EXPECT_EQ(manager_.elementAtPosition({5, 5}), std::nullopt);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"[AX] No element at pos"});

    console_.clear();
    desktop_.removeElement(field);
    EXPECT_EQ(manager_.pidOfElement(element(field)), std::nullopt);
    ASSERT_EQ(console_.lines().size(), 1u);
    // rfind from position 0 checks only that the line starts with this text; the rest of the line
    // is not checked.
    EXPECT_EQ(console_.lines()[0].rfind("⚠️ [AX] Could not retrieve PID for element: ", 0), 0u);
}

TEST_F(AccessibilityManagerTest, WakeUpSwitchesAccessibilityOnAndPreparesEditors) {
    // The Code user folder is made first; after the wake-up, settings.json exists in it.
    fs::create_directories(configHome_ / "Code" / "User");
    const Pid code = desktop_.addApp(appNamed("Code"));
    const Pid notes = desktop_.addApp(appNamed("Notes"));
    manager_.wakeUp(code);
    manager_.wakeUp(notes);

    // Each app, editor or not, gets the same two attributes set true on its application node, in
    // this order.
    for (const Pid pid : {code, notes}) {
        std::vector<std::string> written;
        for (const auto& w : ax_.writes()) {
            if (w.node == desktop_.applicationNode(pid) && w.value == AxValue(true)) written.push_back(w.attribute);
        }
        EXPECT_EQ(written, (std::vector<std::string>{"AXManualAccessibility", "AXEnhancedUserInterface"}));
    }
    EXPECT_TRUE(fs::exists(configHome_ / "Code" / "User" / "settings.json"));
    // Only Code gets a bridge line, printed before its wake-up line; Notes gets only the wake-up
    // line.
    EXPECT_EQ(console_.lines(),
              (std::vector<std::string>{
                  " [ElectronBridge] Successfully modified active silent properties for code at: settings.json",
                  "⚡️ [AX] Sent Wake-Up signal to PID " + std::to_string(code),
                  "⚡️ [AX] Sent Wake-Up signal to PID " + std::to_string(notes)}));
}

}  // namespace
}  // namespace fl
