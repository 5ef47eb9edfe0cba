/*
 * Drives the decision pipeline with Return presses and checks what goes out. A clean text is
 * re-injected with the user's flags after 100 ms. Local rule matches and scanner findings open the
 * prompt with the most severe matching policy rule. Allow-listed findings are dropped and logged
 * only by a short SHA-256 prefix. An unknown field, a released monitor, a missed 2.5 s deadline,
 * or a field that never regains focus each decide whether a single marked Return is sent. The last
 * test feeds events through the consumer loop and shows they are handled one after another.
 */
#include "brain_fixture.h"

#include "runtime/hash.h"

namespace fl::brain_test {
namespace {

// The secret starts at character 10, after "my key is ", and ends at 34: 8 characters of prefix
// plus 16 letters.
constexpr const char* SECRET_TEXT = "my key is sk_live_abcdefghijklmnop";

class BrainEnterTest : public BrainTest {};

TEST_F(BrainEnterTest, ACleanTextIsReInjectedWithTheUsersFlagsAfterTheFixedPause) {
    type("hello team");
    // Shift is held and userData is 0, as in a user's own key press.
    auto handle = process(returnEvent(modifier_flag::SHIFT, 0));
    ex.advance(99ms);
    EXPECT_TRUE(keyDowns().empty());
    ex.advance(1ms);
    ASSERT_TRUE(handle.done());
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.keyCode, key_code::RETURN);
    // The re-injected Return keeps the Shift the user pressed.
    EXPECT_EQ(downs[0].event.flags, modifier_flag::SHIFT);
    EXPECT_EQ(downs[0].event.userData, 0);  // the user's own Return, not marked as ours
    EXPECT_EQ(scanner.scanned, std::vector<std::string>{"hello team"});
    EXPECT_TRUE(console.contains("✅ [Brain] Content safe. Re-injecting."));
    EXPECT_TRUE(prompts.shown.empty());
    // A successful run clears the pending telemetry phase instead of reporting it.
    EXPECT_TRUE(telemetry.wasCleared("Brain_Process_Event"));
}

TEST_F(BrainEnterTest, LocalRuleMatchesSpareTheScannerAndOpenThePrompt) {
    // A local rule whose pattern matches the secret; with it in place the scanner is never called.
    rules.update({SecretRule{Uuid::random(), "API_KEY", "sk_live_[a-z]+"}});
    type(SECRET_TEXT);
    process(returnEvent());
    ex.advance(3s);
    EXPECT_TRUE(scanner.scanned.empty());
    ASSERT_EQ(prompts.shown.size(), 1u);
    const ViolationContext& c = prompts.shown[0].context;
    EXPECT_EQ(c.text, SECRET_TEXT);
    // The entity spans characters 10 to 34 of SECRET_TEXT.
    EXPECT_EQ(c.entities, (std::vector<Entity>{entity("API_KEY", "sk_live_abcdefghijklmnop", 10, 34)}));
    ASSERT_TRUE(c.focusedElement);
    EXPECT_EQ(sim::SimAccessibility::nodeOf(*c.focusedElement), chat.field);
    // A Return press carries no clicked element and no click location.
    EXPECT_FALSE(c.clickedElement);
    EXPECT_FALSE(c.clickLocation);
    ASSERT_TRUE(c.violatedPolicy);
    // The API_KEY label matches the rule of the policy the fixture registers for the monitored
    // chat app.
    EXPECT_EQ(c.violatedPolicy->rule.id, "slack-secrets");
    EXPECT_TRUE(console.contains("🚨 [VIOLATION] Sensitive Data Detected"));
    // The submission stays held back while the prompt is open, whatever the deadline.
    EXPECT_TRUE(keyDowns().empty());
    // Holding the Return while the prompt is open does not count as missing the deadline.
    EXPECT_FALSE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
}

TEST_F(BrainEnterTest, AllowListedFindingsAreDroppedAndLoggedByFingerprintNeverByTheirCharacters) {
    // The offsets count characters: "ключ-секрет" is 11 characters, from 16 to 27, although it
    // takes more bytes in UTF-8.
    scanner.answers["pw: hunter2 and ключ-секрет"] = {entity("PASSWORD", "hunter2", 4, 11),
                                                       entity("API_KEY", "ключ-секрет", 16, 27)};
    // Allow-list entries are SHA-256 hex digests of the finding text, not the text itself.
    allowList.add(sha256Hex("hunter2"));
    allowList.add(sha256Hex("ключ-секрет"));
    type("pw: hunter2 and ключ-секрет");
    process(returnEvent());
    ex.advance(200ms);
    EXPECT_TRUE(prompts.shown.empty());
    // Each dropped finding is logged by the first eight characters of its digest, in scanner
    // order.
    EXPECT_EQ(console.linesStartingWith("🛡️ [Brain] Ignored allowed entity: "),
              (std::vector<std::string>{"🛡️ [Brain] Ignored allowed entity: " + sha256Hex("hunter2").substr(0, 8),
                                        "🛡️ [Brain] Ignored allowed entity: " + sha256Hex("ключ-секрет").substr(0, 8)}));
    // No console line may contain even a prefix of either secret.
    for (const std::string& line : console.lines()) {
        EXPECT_EQ(line.find("hunt"), std::string::npos) << line;
        EXPECT_EQ(line.find("ключ"), std::string::npos) << line;
    }
    // With every finding allowed, the Return goes out as it would for a clean text.
    EXPECT_EQ(keyDowns().size(), 1u);

    // Only the allowed one is dropped; the other still opens the prompt.
    scanner.answers["pw: hunter2 and other"] = {entity("PASSWORD", "hunter2", 4, 11), entity("PASSWORD", "other", 16, 21)};
    type("pw: hunter2 and other");
    process(returnEvent());
    ex.advance(200ms);
    ASSERT_EQ(prompts.shown.size(), 1u);
    // The prompt gets only the finding that was not allowed.
    EXPECT_EQ(prompts.shown[0].context.entities, (std::vector<Entity>{entity("PASSWORD", "other", 16, 21)}));
}

TEST_F(BrainEnterTest, TheMostSevereViolationIsHandedToThePrompt) {
    // Each case lists the scanner's labels in order and the rule id expected as the violated
    // policy, or none.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, PolicyAction>> labels;  // in scanner order
        std::optional<std::string> expectedRule;
    };
    // Block outranks both warn and blockRemediate, blockRemediate outranks audit, equal ranks keep
    // the first found, and an unknown label gives no violation yet still prompts.
    const std::vector<Case> cases = {
        {"warn, block, remediate: block wins", {{"W", PolicyAction::warn}, {"B", PolicyAction::block}, {"R", PolicyAction::blockRemediate}}, "rule-B"},
        {"a later stronger one replaces", {{"A", PolicyAction::audit}, {"R", PolicyAction::blockRemediate}}, "rule-R"},
        {"equal ranks keep the earlier", {{"W", PolicyAction::warn}, {"W2", PolicyAction::warn}}, "rule-W"},
        {"labels no policy knows still prompt", {{"NOBODY", PolicyAction::warn}}, std::nullopt},
    };
    // One active policy with one rule per label. Each rule requires that label and an app name
    // containing "slack", which matches the events' app name.
    PolicyEntity p;
    p.id = "p";
    p.isActive = true;
    for (const auto& [label, action] : std::vector<std::pair<std::string, PolicyAction>>{
             {"W", PolicyAction::warn}, {"W2", PolicyAction::warn}, {"B", PolicyAction::block},
             {"R", PolicyAction::blockRemediate}, {"A", PolicyAction::audit}}) {
        p.rules.push_back(rule("rule-" + label, action, label, "slack"));
    }
    policies.updatePolicies({p});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt recorder is reset so each case sees only its own prompt.
        prompts = {};
        std::vector<Entity> found;
        // All findings share the same text and span; only the label differs.
        for (const auto& l : c.labels) found.push_back(entity(l.first, "x", 0, 1));
        scanner.answers["text"] = found;
        type("text");
        process(returnEvent());
        ASSERT_EQ(prompts.shown.size(), 1u);
        const auto& violation = prompts.shown[0].context.violatedPolicy;
        EXPECT_EQ(violation ? std::optional<std::string>(violation->rule.id) : std::nullopt, c.expectedRule);
        // Every finding reaches the prompt, not only the one behind the chosen rule.
        EXPECT_EQ(prompts.shown[0].context.entities.size(), c.labels.size());
    }
}

TEST_F(BrainEnterTest, AFieldTheRegistryDoesNotKnowPassesTheReturnAtOnceMarkedAsOurs) {
    // The focused element is the window itself: no input target, and no submit control either.
    platform.desktop.focus(chat.window);
    // Command is held, yet the passed Return goes out with no flags.
    process(returnEvent(modifier_flag::COMMAND));
    EXPECT_TRUE(console.contains("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke."));
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.flags, 0u);
    EXPECT_EQ(downs[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    // The Return passes with no pause at all, before any time has moved.
    EXPECT_EQ(elapsed(), Duration::zero());
    EXPECT_TRUE(scanner.scanned.empty());
}

TEST_F(BrainEnterTest, NothingIsInjectedOnceTheInputMonitorIsGone) {
    type("hello");
    process(returnEvent());
    // The fixture releases its monitor object while the 100 ms pause is still running.
    monitor.reset();
    ex.advance(1s);
    EXPECT_TRUE(keyDowns().empty());
}

// ---- the deadline ---------------------------------------------------------------------------

TEST_F(BrainEnterTest, AScanThatMissesTheDeadlineFailsOpenExactlyOnceAtTwoAndAHalfSeconds) {
    // A 10 s scan outlasts the 2.5 s deadline.
    scanner.delay = 10s;
    type("hello");
    // Shift is held, but the fail-open Return goes out with no flags.
    auto handle = process(returnEvent(modifier_flag::SHIFT));
    ex.advance(2499ms);
    EXPECT_TRUE(keyDowns().empty());
    ex.advance(1ms);
    ASSERT_TRUE(handle.done());
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.flags, 0u);
    EXPECT_EQ(downs[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    EXPECT_TRUE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
    ASSERT_FALSE(statuses.empty());
    // The last status change hides the status.
    EXPECT_FALSE(statuses.back().status);
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_EQ(telemetry.reports()[0].phase, "Brain_Process_Event");
    // The single report names the phase and the 2.500 s that elapsed.
    EXPECT_EQ(telemetry.reports()[0].message, "Failed after 2.500s. Error: operation timed out");
    // The cancelled analysis has no further effect.
    ex.advance(20s);
    EXPECT_EQ(keyDowns().size(), 1u);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(BrainEnterTest, ALateAnswerOfAScanThatIgnoresCancellationNeitherPromptsNorInjectsAgain) {
    struct Case {
        const char* name;
        std::vector<Entity> answer;
    };
    const std::vector<Case> cases = {{"late clean answer", {}}, {"late finding", {entity("API_KEY", "hello", 0, 5)}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's events so the count starts from zero.
        platform.desktop.clearReceivedEvents(chat.pid);
        scanner.delay = 4s;
        // A 4 s scan that ignores cancellation keeps running past the 2.5 s deadline.
        scanner.honoursCancellation = false;
        scanner.answers["hello"] = c.answer;
        type("hello");
        auto handle = process(returnEvent());
        ex.advance(3999ms);
        // The deadline waits for the operation to end before it lets the action through.
        EXPECT_TRUE(keyDowns().empty());
        // The scan ends at 4000 ms; the extra second lets the pass-through finish.
        ex.advance(1ms);
        ex.advance(1s);
        ASSERT_TRUE(handle.done());
        ASSERT_EQ(keyDowns().size(), 1u);
        EXPECT_EQ(keyDowns()[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
        // Neither a late clean answer nor a late finding opens the prompt, and only one Return
        // goes out.
        EXPECT_TRUE(prompts.shown.empty());
    }
}

TEST_F(BrainEnterTest, AFieldThatNeverGetsFocusIsPassedOnceWhenFocusRecoveryGivesUp) {
    // With no focused element in the chat, the pipeline waits for focus to come back.
    platform.desktop.clearFocus(chat.pid);
    auto handle = process(returnEvent());
    // Focus recovery gives up at 2000 ms, before the 2.5 s deadline; one millisecond earlier
    // nothing has gone out.
    ex.advance(1999ms);
    EXPECT_TRUE(keyDowns().empty());
    ex.advance(1ms);
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(keyDowns().size(), 1u);
    // The pass comes from focus recovery, not from the deadline.
    EXPECT_FALSE(console.contains("⏱️ [Brain] Processing Timed Out! Failing Open."));
    ex.advance(5s);
    EXPECT_EQ(keyDowns().size(), 1u);
}

// ---- the consumer loop ----------------------------------------------------------------------

TEST_F(BrainEnterTest, TheConsumerLoopTakesEventsOneAtATimeUntilTheStreamCloses) {
    // Each scan takes 50 ms, so the first Return finishes at 50 + 100 = 150 ms.
    scanner.delay = 50ms;
    type("first");
    // The loop runs as its own task reading the fixture's stream.
    auto loop = spawn(ex, brain->runConsumerLoop());
    // Lets the loop start and wait on the empty stream.
    ex.runUntilIdle();
    EXPECT_TRUE(console.contains("[Brain] Consumer Loop Started"));
    // Two Returns are queued back to back before any time passes.
    stream->yield(returnEvent());
    stream->yield(returnEvent());
    ex.advance(149ms);
    // The second waits in the stream while the first is scanned and passed.
    EXPECT_FALSE(console.contains("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke."));
    ex.advance(1ms);
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"first"});
    // The sent field is empty now, so the second Return finds no text and passes at once.
    EXPECT_TRUE(console.contains("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke."));
    EXPECT_EQ(scanner.scanned, std::vector<std::string>{"first"});
    // Closing the stream lets the loop leave its wait and end.
    stream->finish();
    ex.advance(1s);
    EXPECT_TRUE(loop.done());
    EXPECT_TRUE(console.contains("[Brain] Stream closed."));
}

}  // namespace
}  // namespace fl::brain_test
