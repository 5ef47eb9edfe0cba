#include "brain_fixture.h"

#include "runtime/hash.h"
#include "sim/sim_input_injector.h"

namespace fl::brain_test {
namespace {

constexpr const char* SECRET_TEXT = "DB_PASSWORD=Xk9#mQ2vLw";
const Entity SECRET = entity("PASSWORD", "Xk9#mQ2vLw", 12, 22);

// A submission held on its prompt: every other way of sending the same field must be held too,
// and the prompt must only ever act on the text it was opened for.
class BrainHoldTest : public BrainTest {
protected:
    BrainHoldTest() { brain->setSubmissionHold(hold); }

    void promptOpen() {
        scanner.answers[SECRET_TEXT] = {SECRET};
        type(SECRET_TEXT);
        auto handle = process(returnEvent());
        ASSERT_TRUE(handle.done());
        ASSERT_EQ(prompts.shown.size(), 1u);
        ASSERT_EQ(hold->heldPid(), chat.pid);
        console.clear();
    }

    AgentEvent spaceEvent() const {
        AgentEvent e = returnEvent();
        e.cgEvent.keyCode = key_code::SPACE;
        return e;
    }

    std::shared_ptr<SubmissionHold> hold = std::make_shared<SubmissionHold>();
};

TEST_F(BrainHoldTest, EveryOtherWayToSendAHeldSubmissionGoesToItsPromptAndNeverToTheApp) {
    promptOpen();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<AgentEvent()> event;
    };
    const std::vector<Case> cases{
        {"a second Return in the field", [] {}, [&] { return returnEvent(); }},
        {"a click on Send", [] {}, [&] { return clickEvent(); }},
        {"Tab to Send and Return", [&] { platform.desktop.focus(chat.sendButton); }, [&] { return returnEvent(); }},
        {"Tab to Send and Space", [&] { platform.desktop.focus(chat.sendButton); }, [&] { return spaceEvent(); }},
    };
    int raised = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto handle = process(c.event());
        ex.advance(3s);
        ASSERT_TRUE(handle.done());
        EXPECT_EQ(prompts.raised, ++raised);
        EXPECT_TRUE(console.contains("✋ [Brain] A prompt is waiting for this submission. Bringing it forward."));
        EXPECT_TRUE(platform.desktop.receivedEvents(chat.pid).empty());
        EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());
        EXPECT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(scanner.scanned.size(), 1u);
        console.clear();
        platform.desktop.focus(chat.field);
    }
    EXPECT_EQ(platform.desktop.value(chat.field), SECRET_TEXT);
}

TEST_F(BrainHoldTest, APromptThatWentWithoutAnAnswerNoLongerHoldsTheApp) {
    promptOpen();
    // Hidden by the secure-link panel the user opened with the shortcut: its caller is not told.
    prompts.onShow = false;
    type("lunch at noon?");
    process(returnEvent());
    ex.advance(3s);
    EXPECT_EQ(prompts.raised, 0);
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"lunch at noon?"});
    EXPECT_FALSE(hold->heldPid());
}

TEST_F(BrainHoldTest, ReturnOrSpaceOnAFocusedSendButtonIsDecidedLikeAClickOnIt) {
    for (const KeyCode key : {key_code::RETURN, key_code::SPACE}) {
        SCOPED_TRACE(key);
        prompts = {};
        const std::size_t sentBefore = platform.desktop.sentMessages(chat.pid).size();
        // A secret next to the focused button: scanned, held, prompted with the field and the button.
        const std::string secret = "pw-" + std::to_string(key);
        const std::string text = "DB_PASSWORD=" + secret;
        scanner.answers[text] = {entity("PASSWORD", secret, 12, static_cast<std::int64_t>(text.size()))};
        type(text);
        platform.desktop.focus(chat.sendButton);
        platform.desktop.clearReceivedEvents(chat.pid);
        const AgentEvent event = key == key_code::SPACE ? spaceEvent() : returnEvent();
        process(event);
        ex.advance(3s);
        ASSERT_EQ(prompts.shown.size(), 1u);
        const ViolationContext& c = prompts.shown[0].context;
        ASSERT_TRUE(c.focusedElement);
        EXPECT_EQ(sim::SimAccessibility::nodeOf(*c.focusedElement), chat.field);
        ASSERT_TRUE(c.clickedElement);
        EXPECT_EQ(sim::SimAccessibility::nodeOf(*c.clickedElement), chat.sendButton);
        EXPECT_EQ(platform.desktop.sentMessages(chat.pid).size(), sentBefore);
        EXPECT_FALSE(console.contains("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke."));

        // "Proceed Anyway" presses the button: the text goes out once.
        prompts.answer(UserAction::ignore());
        ex.advance(3s);
        auto sent = platform.desktop.sentMessages(chat.pid);
        ASSERT_EQ(sent.size(), sentBefore + 1);
        EXPECT_EQ(sent.back(), text);

        // A clean text next to the focused button goes out by a press, with no Return typed.
        type("lunch at noon?");
        platform.desktop.focus(chat.sendButton);
        platform.desktop.clearReceivedEvents(chat.pid);
        process(event);
        ex.advance(3s);
        sent = platform.desktop.sentMessages(chat.pid);
        ASSERT_EQ(sent.size(), sentBefore + 2);
        EXPECT_EQ(sent.back(), "lunch at noon?");
        EXPECT_TRUE(keyDowns().empty());
        platform.desktop.focus(chat.field);
    }
}

TEST_F(BrainHoldTest, AHeldSpaceWhoseButtonLostTheFocusIsTypedAsItWas) {
    type("hello");
    process(spaceEvent());
    ex.advance(3s);
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.keyCode, key_code::SPACE);
    EXPECT_EQ(downs[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());
    EXPECT_TRUE(scanner.scanned.empty());
}

TEST_F(BrainHoldTest, ASpaceOnSendWhoseScanMissesTheDeadlineIsLetThroughAsTheSpaceItWas) {
    scanner.delay = 10s;
    type("hello");
    platform.desktop.focus(chat.sendButton);
    platform.desktop.clearReceivedEvents(chat.pid);
    auto handle = process(spaceEvent());
    ex.advance(2500ms);
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.keyCode, key_code::SPACE);
    EXPECT_EQ(downs[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
}

TEST_F(BrainHoldTest, ASpaceHeldWhileThePromptIsOpenIsTypedWhenItWentToTheField) {
    // The tap holds a Space it could not place (the app was slow to answer); it was typing.
    promptOpen();
    process(spaceEvent());
    ex.advance(3s);
    EXPECT_EQ(prompts.raised, 0);
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.keyCode, key_code::SPACE);
    EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());
    EXPECT_EQ(hold->heldPid(), chat.pid);
}

TEST_F(BrainHoldTest, AFieldThatChangesUnderItsPromptClosesThePromptAndTheNextSendIsDecidedAfresh) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"edited", [&] { type("DB_PASSWORD=changed"); }},
        {"emptied", [&] { type(""); }},
        {"gone", [&] { platform.desktop.removeElement(chat.field); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts = {};
        promptOpen();
        ex.advance(1s);
        EXPECT_EQ(prompts.closed, 0) << "an unchanged field keeps its prompt";
        c.change();
        ex.advance(DlpBrain::PROMPT_FIELD_WATCH_INTERVAL);
        EXPECT_EQ(prompts.closed, 1);
        EXPECT_TRUE(console.contains("🔄 [Brain] The field changed while its prompt was open. Prompt closed."));
        EXPECT_FALSE(hold->heldPid());
        EXPECT_FALSE(brain->holdsSubmission());
        if (std::string(c.name) == "gone") break;
        // Nothing waits any more: the next Return is scanned like any other.
        const std::size_t scans = scanner.scanned.size();
        type("lunch at noon?");
        process(returnEvent());
        ex.advance(3s);
        EXPECT_EQ(scanner.scanned.size(), scans + 1);
        EXPECT_EQ(platform.desktop.sentMessages(chat.pid).back(), "lunch at noon?");
    }
}

TEST_F(BrainHoldTest, AnAppTooBusyToAnswerKeepsItsPromptAndItsHold) {
    promptOpen();
    platform.desktop.setAppResponsive(chat.pid, false);
    ex.advance(5 * DlpBrain::PROMPT_FIELD_WATCH_INTERVAL);
    EXPECT_EQ(prompts.closed, 0) << "no answer is not a changed field";
    EXPECT_EQ(hold->heldPid(), chat.pid);
    platform.desktop.setAppResponsive(chat.pid, true);
    ex.advance(2 * DlpBrain::PROMPT_FIELD_WATCH_INTERVAL);
    EXPECT_EQ(prompts.closed, 0);
    // Once it answers again, an edit still closes the prompt.
    type("DB_PASSWORD=changed");
    ex.advance(DlpBrain::PROMPT_FIELD_WATCH_INTERVAL);
    EXPECT_EQ(prompts.closed, 1);
}

TEST_F(BrainHoldTest, ARemedyForAFieldThatNoLongerHoldsTheScannedTextWritesNothingAndRecordsNothing) {
    for (const UserAction& action : {UserAction::redact(), UserAction::sendSecureLinkAndRedact("https://v/x"),
                                     UserAction::sendSecureLink("https://v/x"), UserAction::ignore()}) {
        SCOPED_TRACE(static_cast<int>(action.kind));
        prompts = {};
        platform.desktop.clearReceivedEvents(chat.pid);
        promptOpen();
        // The password went out by another way and the field was emptied, then the user answers
        // before the watch looked again.
        type("");
        prompts.answer(action);
        ex.advance(5s);
        EXPECT_EQ(platform.desktop.value(chat.field), "");
        EXPECT_TRUE(incidents.received.empty());
        EXPECT_TRUE(platform.desktop.receivedEvents(chat.pid).empty());
        EXPECT_FALSE(allowList.isAllowed(sha256Hex(SECRET.text)));
        EXPECT_TRUE(
            console.contains("⚠️ [Brain] The field no longer holds the scanned text. Nothing written, nothing recorded."));
        EXPECT_FALSE(brain->holdsSubmission());
    }
}

TEST_F(BrainHoldTest, TheReInjectedReturnWaitsUntilTheUserLetsGoOfTheirs) {
    // A press of a key that is still down never reaches the app: the Return that lets a clean
    // text through must come after the user's own Return is up again.
    platform.injector.setKeyHeld(key_code::RETURN, true);
    type("hello team");
    auto handle = process(returnEvent());
    ex.advance(400ms);
    EXPECT_FALSE(handle.done());
    EXPECT_TRUE(keyDowns().empty());
    platform.injector.setKeyHeld(key_code::RETURN, false);
    ex.advance(DlpBrain::KEY_RELEASE_POLL);
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hello team"});

    // A key held for good does not hold the decision for good either.
    platform.injector.setKeyHeld(key_code::RETURN, true);
    type("second");
    auto stuck = process(returnEvent());
    ex.advance(DlpBrain::REINJECT_PAUSE + DlpBrain::KEY_RELEASE_WAIT + 20ms);
    EXPECT_TRUE(stuck.done());
}

}  // namespace
}  // namespace fl::brain_test
