/*
 * Checks SimAccessibility, the simulated accessibility API over a simulated desktop that holds one
 * chat app. The tests cover handle counting, attribute reads and hit testing, writes that respect
 * whether an attribute can be set, the knobs that inject failures, distrust and unresponsiveness,
 * an app whose tree appears only once it is asked for it, and a gate that holds a call on another
 * thread.
 */
#include "ports/ax_names.h"
#include "runtime/virtual_executor.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace fl::sim {
namespace {

class SimAccessibilityTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    // The platform takes the virtual executor as its scheduler, and the chat app is added to its
    // desktop before each test.
    SimPlatform platform{executor};
    // A reference into the platform, so its handles and logs are the platform's own.
    SimAccessibility& ax = platform.accessibility;
    ChatApp chat = addChatApp(platform.desktop);
};

TEST_F(SimAccessibilityTest, handlesAreCountedUntilTheLastCopyGoes) {
    {
        AxElement system = ax.createSystemWide();
        // liveHandleCount counts distinct live handles, not copies of them.
        EXPECT_EQ(ax.liveHandleCount(), 1);
        AxElement copy = system;  // a copy shares the reference
        EXPECT_EQ(ax.liveHandleCount(), 1);
        EXPECT_EQ(copy, system);

        auto focused = ax.elementAttribute(system, ax::FOCUSED_UI_ELEMENT);
        ASSERT_TRUE(focused);
        EXPECT_EQ(SimAccessibility::nodeOf(*focused), chat.field);
        auto window = ax.elementAttribute(*focused, ax::WINDOW);
        ASSERT_TRUE(window);
        auto children = ax.elementsAttribute(*window, ax::CHILDREN);
        ASSERT_TRUE(children);
        EXPECT_EQ(children->size(), 1u);
        // Four live handles: the system-wide element, the focused field, its window and the
        // window's one child.
        EXPECT_EQ(ax.liveHandleCount(), 4);
        // Two handles to the same element compare equal although made separately.
        EXPECT_EQ(ax.handleFor(chat.field), *focused);
    }
    EXPECT_EQ(ax.liveHandleCount(), 0);
    // Releasing every handle produced no release faults in the simulator's accounting.
    EXPECT_EQ(ax.releaseFaults(), 0);
    // handlesMade keeps counting after release: the four above plus the one from handleFor.
    EXPECT_GE(ax.handlesMade(), 5);
}

TEST_F(SimAccessibilityTest, readsTheAttributesTheCoreUses) {
    AxElement send = ax.handleFor(chat.sendButton);
    EXPECT_EQ(ax.stringAttribute(send, ax::ROLE), "AXButton");
    EXPECT_EQ(ax.stringAttribute(send, ax::TITLE), "Send");
    EXPECT_EQ(ax.stringAttribute(send, ax::DESCRIPTION), "Send");
    EXPECT_EQ(ax.stringAttribute(send, ax::ROLE_DESCRIPTION), "button");
    EXPECT_EQ(ax.stringListAttribute(send, ax::DOM_CLASS_LIST), std::vector<std::string>{"send-button"});
    EXPECT_EQ(ax.frame(send), chat.sendFrame);
    EXPECT_EQ(ax.pointAttribute(send, ax::POSITION), chat.sendFrame.origin);
    EXPECT_EQ(ax.getPid(send).value, chat.pid);
    // A text attribute read as another shape gives nothing; a missing one says so.
    EXPECT_FALSE(ax.boolAttribute(send, ax::TITLE));
    // A missing attribute is reported as unsupported rather than as an empty value.
    EXPECT_EQ(ax.copyAttributeValue(send, ax::VALUE).error, AxError::attributeUnsupported);

    AxElement app = ax.createApplication(chat.pid);
    auto window = ax.elementAttribute(app, ax::FOCUSED_WINDOW);
    ASSERT_TRUE(window);
    EXPECT_EQ(ax.frame(*window), makeRect(100, 100, 800, 600));
    EXPECT_EQ(ax.stringAttribute(app, ax::TITLE), "Chatter");

    // Hit testing at the Send button's center gives a handle equal to one made directly for that
    // button.
    auto hit = ax.copyElementAtPosition(ax.createSystemWide(), chat.sendCenter());
    ASSERT_TRUE(hit.ok());
    EXPECT_EQ(*hit.value, send);
    // A point outside every window gives noValue.
    EXPECT_EQ(ax.copyElementAtPosition(ax.createSystemWide(), {5000, 5000}).error, AxError::noValue);
}

TEST_F(SimAccessibilityTest, writesHonourSettabilityAndPressSends) {
    AxElement field = ax.handleFor(chat.field);
    EXPECT_EQ(ax.isAttributeSettable(field, ax::VALUE).value, true);
    EXPECT_EQ(ax.setAttributeValue(field, ax::VALUE, std::string("redacted")), AxError::success);
    // A successful write changes the desktop's own value for the field.
    EXPECT_EQ(platform.desktop.value(chat.field), "redacted");

    // Once the desktop marks VALUE as not settable, the same attribute reports false and the write
    // fails, leaving "redacted" in place.
    platform.desktop.setSettable(chat.field, std::string(ax::VALUE), false);
    EXPECT_EQ(ax.isAttributeSettable(field, ax::VALUE).value, false);
    EXPECT_EQ(ax.setAttributeValue(field, ax::VALUE, std::string("other")), AxError::failure);
    EXPECT_EQ(platform.desktop.value(chat.field), "redacted");
    EXPECT_EQ(ax.isAttributeSettable(field, "AXNoSuchThing").error, AxError::attributeUnsupported);

    // Pressing Send sends the field's current text as a message, and the press is logged in
    // actions().
    EXPECT_EQ(ax.performAction(ax.handleFor(chat.sendButton), ax::ACTION_PRESS), AxError::success);
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"redacted"});
    ASSERT_EQ(ax.actions().size(), 1u);

    // Focusing through accessibility moves the keyboard focus.
    platform.desktop.clearFocus(chat.pid);
    // With focus cleared there is no focused element to return.
    EXPECT_FALSE(ax.elementAttribute(ax.createSystemWide(), ax::FOCUSED_UI_ELEMENT));
    EXPECT_EQ(ax.setAttributeValue(field, ax::FOCUSED, true), AxError::success);
    EXPECT_EQ(platform.desktop.focusedElement(chat.pid), chat.field);
    EXPECT_EQ(ax.setAttributeValue(ax.createApplication(chat.pid), ax::ENHANCED_USER_INTERFACE, true), AxError::success);
    // writes() logs each attribute write, including ones made on the application element.
    EXPECT_EQ(ax.writes().back().attribute, "AXEnhancedUserInterface");
}

TEST_F(SimAccessibilityTest, failureKnobs) {
    AxElement system = ax.createSystemWide();
    // Focus shows up on the third attempt.
    ax.failCalls(AxCall::copyAttributeValue, AxError::noValue, 2, SimDesktop::SYSTEM_WIDE,
                 std::string(ax::FOCUSED_UI_ELEMENT));
    EXPECT_EQ(ax.copyAttributeValue(system, ax::FOCUSED_UI_ELEMENT).error, AxError::noValue);
    EXPECT_EQ(ax.copyAttributeValue(system, ax::FOCUSED_UI_ELEMENT).error, AxError::noValue);
    EXPECT_TRUE(ax.copyAttributeValue(system, ax::FOCUSED_UI_ELEMENT).ok());

    AxElement field = ax.handleFor(chat.field);
    platform.desktop.setAppResponsive(chat.pid, false);
    // An unresponsive app makes attribute reads fail with cannotComplete.
    EXPECT_EQ(ax.copyAttributeValue(field, ax::VALUE).error, AxError::cannotComplete);
    EXPECT_EQ(ax.getPid(field).value, chat.pid) << "the owner is known without asking the app";
    platform.desktop.setAppResponsive(chat.pid, true);

    // While the process is not trusted, reads fail with apiDisabled.
    ax.setTrusted(false);
    EXPECT_FALSE(ax.isProcessTrusted());
    EXPECT_EQ(ax.copyAttributeValue(field, ax::VALUE).error, AxError::apiDisabled);
    // With prompts set to grant, the prompting call still returns false, but trust holds
    // afterwards and one prompt is counted.
    ax.setPromptGrants(true);
    EXPECT_FALSE(ax.isProcessTrustedWithPrompt(true));
    EXPECT_EQ(ax.promptCount(), 1);
    EXPECT_TRUE(ax.isProcessTrusted());

    // A removed element's handle now gives invalidElement, as does an application handle for a pid
    // with no app.
    platform.desktop.removeElement(chat.field);
    EXPECT_EQ(ax.copyAttributeValue(field, ax::VALUE).error, AxError::invalidElement);
    EXPECT_EQ(ax.copyAttributeValue(ax.createApplication(424242), ax::ROLE).error, AxError::invalidElement);
}

TEST_F(SimAccessibilityTest, aLazyTreeAppearsOnlyAfterTheAppIsAskedForIt) {
    // With a lazy tree the app shows no focus, its window has no children, and hit tests stop at
    // the window.
    platform.desktop.setLazyAccessibility(chat.pid, true);
    AxElement system = ax.createSystemWide();
    AxElement window = ax.handleFor(chat.window);
    EXPECT_EQ(ax.copyAttributeValue(system, ax::FOCUSED_UI_ELEMENT).error, AxError::noValue);
    EXPECT_TRUE(ax.elementsAttribute(window, ax::CHILDREN)->empty());
    EXPECT_EQ(*ax.copyElementAtPosition(system, chat.sendCenter()).value, window);
    // The app itself still works for the user.
    platform.desktop.typeText("hello");
    // Typing and clicking go through the desktop directly, so the message is still sent.
    platform.desktop.click(chat.sendCenter());
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hello"});

    AxElement app = ax.createApplication(chat.pid);
    // Setting MANUAL_ACCESSIBILITY to false succeeds but does not wake the tree.
    EXPECT_EQ(ax.setAttributeValue(app, ax::MANUAL_ACCESSIBILITY, false), AxError::success);
    EXPECT_FALSE(platform.desktop.isAccessibilityAwake(chat.pid));
    // Setting ENHANCED_USER_INTERFACE does wake it, after which focus and hit testing reach the
    // field and the Send button.
    EXPECT_EQ(ax.setAttributeValue(app, ax::ENHANCED_USER_INTERFACE, true), AxError::success);
    EXPECT_TRUE(platform.desktop.isAccessibilityAwake(chat.pid));
    EXPECT_EQ(ax.elementAttribute(system, ax::FOCUSED_UI_ELEMENT), ax.handleFor(chat.field));
    EXPECT_EQ(*ax.copyElementAtPosition(system, chat.sendCenter()).value, ax.handleFor(chat.sendButton));
}

TEST_F(SimAccessibilityTest, theGateHoldsACallOnAnotherThreadUntilReleased) {
    int calls = 0;
    // The hook runs once per API call; handleFor is not counted, so one read gives one call.
    ax.setCallHook([&](const AxCallInfo&) { ++calls; });
    ax.gate().close();
    std::optional<std::string> value;
    std::thread reader([&] { value = ax.stringAttribute(ax.handleFor(chat.field), ax::ROLE); });
    // Waits up to five seconds until one call is held at the closed gate, so the reader is known
    // to be blocked before value is checked.
    ASSERT_TRUE(ax.gate().waitUntilHeld(1, std::chrono::seconds(5)));
    EXPECT_FALSE(value);
    ax.gate().open();
    reader.join();
    // Once the gate opens, the held call completes with the field's role.
    EXPECT_EQ(value, "AXTextArea");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace fl::sim
