#include "brain_fixture.h"

#include "decision/redacted_text.h"
#include "runtime/hash.h"

#include <nlohmann/json.hpp>

namespace fl::brain_test {
namespace {

constexpr const char* SECRET_TEXT = "deploy with sk_live_abcdefghijklmnop now";
const Entity SECRET = entity("API_KEY", "sk_live_abcdefghijklmnop", 12, 36);

class BrainRemedyTest : public BrainTest {
protected:
    // Holds back a Return on SECRET_TEXT and returns once the prompt is open.
    void promptFor(ModifierFlags flags = 0) {
        scanner.answers[SECRET_TEXT] = {SECRET};
        type(SECRET_TEXT);
        auto handle = process(returnEvent(flags));
        ASSERT_TRUE(handle.done());
        ASSERT_EQ(prompts.shown.size(), 1u);
        console.clear();
    }
    void answer(const UserAction& action) {
        prompts.answer(action);
        ex.runUntilIdle();
    }
};

TEST_F(BrainRemedyTest, ASubmissionIsHeldFromTheEventUntilTheAnswerIsCarriedOut) {
    EXPECT_FALSE(brain->holdsSubmission());
    scanner.answers[SECRET_TEXT] = {SECRET};
    type(SECRET_TEXT);
    scanner.delay = std::chrono::seconds(1);
    auto handle = spawn(ex, brain->processEvent(returnEvent()));
    ex.runUntilIdle();
    // Being scanned.
    EXPECT_TRUE(brain->holdsSubmission());
    ex.advance(std::chrono::seconds(1));
    ASSERT_TRUE(handle.done());
    ASSERT_EQ(prompts.shown.size(), 1u);
    // The prompt waits for the user: still held.
    EXPECT_TRUE(brain->holdsSubmission());
    answer(UserAction::redact());
    ex.advance(std::chrono::seconds(5));
    EXPECT_EQ(platform.desktop.value(chat.field), "deploy with  [REDACTED_API_KEY] now");
    EXPECT_FALSE(brain->holdsSubmission());

    // A clean text is decided and let through: nothing is held afterwards.
    scanner.delay = Duration::zero();
    type("lunch at noon?");
    auto clean = process(returnEvent());
    ex.advance(std::chrono::seconds(3));
    ASSERT_TRUE(clean.done());
    EXPECT_FALSE(brain->holdsSubmission());
}

TEST_F(BrainRemedyTest, RedactNowRewritesTheFieldVerifiesItAndRecordsTheIncident) {
    promptFor();
    answer(UserAction::redact());
    EXPECT_EQ(prompts.dismissed, 1);
    const std::string redacted = "deploy with  [REDACTED_API_KEY] now";
    EXPECT_EQ(platform.desktop.value(chat.field), redacted);
    EXPECT_EQ(brain->lastRedactedText(), redacted);
    EXPECT_TRUE(console.contains("✅ [Brain] Auto-Redaction confirmed via AX verification."));
    EXPECT_TRUE(telemetry.wasCleared("Brain_Replace_Text"));
    EXPECT_TRUE(telemetry.wasCleared("Brain_Verify_Redaction"));
    EXPECT_TRUE(keyDowns().empty());  // the user sends the redacted text themselves

    ASSERT_EQ(incidents.received.size(), 1u);
    const Incident& incident = incidents.received[0];
    EXPECT_EQ(incident.actionTaken, IncidentAction::redact);
    EXPECT_EQ(incident.ruleId, std::optional<std::string>("slack-secrets"));
    EXPECT_EQ(incident.appName, "slack");
    EXPECT_EQ(incident.snippetHash, sha256Hex(SECRET_TEXT));
    EXPECT_EQ(nlohmann::json::parse(incident.metadata), (nlohmann::json{{"entity_types", "API_KEY"}}));
    EXPECT_FALSE(incident.synced);
    EXPECT_EQ(incident.timestamp, ex.wallNow());

    // The next Return on the redacted field passes without a scan.
    scanner.scanned.clear();
    process(returnEvent());
    ex.advance(100ms);
    EXPECT_TRUE(scanner.scanned.empty());
    EXPECT_TRUE(console.contains("✅ [Brain] Content redacted already. Re-injecting."));
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{redacted});
}

TEST_F(BrainRemedyTest, AFieldThatRefusesTheWriteIsRedactedAsAPersonDoesAndTheClipboardComesBack) {
    promptFor();
    platform.pasteboard.copyFromOtherApp("the user's own clipboard");
    platform.desktop.setSettable(chat.field, "AXValue", false);
    answer(UserAction::redact());
    ex.advance(std::chrono::seconds(3));
    EXPECT_TRUE(console.contains("❌ [Brain] Failed to redact (Read-Only?). Blocking event."));
    EXPECT_EQ(telemetry.reports(), (std::vector<RecordingTelemetryReporter::Report>{
                                       {"[Brain] replaceText returned false for Slack", "Brain_Replace_Text"}}));
    // Select-all and paste, both marked as ours, and nothing that would send.
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 2u);
    EXPECT_EQ(downs[0].event.keyCode, key_code::A);
    EXPECT_EQ(downs[1].event.keyCode, key_code::V);
    for (const auto& d : downs) EXPECT_EQ(d.event.userData, ClipboardHelper::MAGIC_NUMBER);
    const std::string redacted = "deploy with  [REDACTED_API_KEY] now";
    EXPECT_EQ(platform.desktop.value(chat.field), redacted);
    EXPECT_TRUE(console.contains("✅ [Brain] Redaction pasted into the field, confirmed via AX verification."));
    EXPECT_EQ(brain->lastRedactedText(), redacted);
    EXPECT_EQ(platform.pasteboard.peek(), std::optional<std::string>("the user's own clipboard"));
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::redact);
    EXPECT_EQ(prompts.shown.size(), 1u);
    EXPECT_FALSE(brain->holdsSubmission());
}

TEST_F(BrainRemedyTest, AFieldThatIgnoresTheWriteIsReadTenTimesThenPastedInto) {
    promptFor();
    platform.accessibility.failCalls(sim::AxCall::setAttributeValue, AxError::success, -1, chat.field, "AXValue");
    prompts.answer(UserAction::redact());
    ex.runUntilIdle();
    // Half a second of reads of the unchanged field before anything is typed into it.
    ex.advance(499ms);
    EXPECT_TRUE(keyDowns().empty());
    ex.advance(std::chrono::seconds(3));
    EXPECT_EQ(keyDowns().size(), 2u);
    EXPECT_EQ(platform.desktop.value(chat.field), "deploy with  [REDACTED_API_KEY] now");
    EXPECT_TRUE(telemetry.reports().empty());
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::redact);
}

// A field no way of writing reaches: nothing may claim it was redacted.
TEST_F(BrainRemedyTest, AFieldThatRefusesEveryWriteIsRecordedAsAFailedRemedyAndThePromptSaysSo) {
    const std::pair<const char*, UserAction> remedies[] = {
        {"redact", UserAction::redact()},
        {"redact with a link", UserAction::sendSecureLinkAndRedact("https://share.example/s/1")},
    };
    for (const auto& [name, action] : remedies) {
        SCOPED_TRACE(name);
        prompts.shown.clear();
        incidents.received.clear();
        promptFor();
        platform.pasteboard.copyFromOtherApp("kept");
        platform.desktop.setSettable(chat.field, "AXValue", false);
        platform.desktop.setIgnoresTyping(chat.field, true);
        answer(action);
        ex.advance(std::chrono::seconds(5));

        EXPECT_EQ(platform.desktop.value(chat.field), SECRET_TEXT);
        EXPECT_EQ(brain->lastRedactedText(), "");
        EXPECT_TRUE(console.contains("⚠️ [Brain] Redaction verification timed out for Slack. UI didn't update."));
        EXPECT_EQ(platform.pasteboard.peek(), std::optional<std::string>("kept"));
        ASSERT_EQ(incidents.received.size(), 1u);
        EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::failedRemedy);
        EXPECT_EQ(incidents.received[0].snippetHash, sha256Hex(SECRET_TEXT));
        // The prompt is back over the held submission and says what happened.
        ASSERT_EQ(prompts.shown.size(), 2u);
        EXPECT_TRUE(prompts.shown[1].context.remedyFailure.has_value());
        EXPECT_EQ(prompts.shown[1].context.text, SECRET_TEXT);
        EXPECT_TRUE(brain->holdsSubmission());
        for (const auto& d : keyDowns()) EXPECT_NE(d.event.keyCode, key_code::RETURN);
        EXPECT_TRUE(platform.desktop.sentMessages(chat.pid).empty());

        // Closing the second prompt leaves the message typed and unsent.
        prompts.answer(UserAction::close(), 1);
        ex.runUntilIdle();
        EXPECT_FALSE(brain->holdsSubmission());
        EXPECT_EQ(incidents.received.size(), 1u);
        platform.desktop.setIgnoresTyping(chat.field, false);
        platform.desktop.setSettable(chat.field, "AXValue", true);
        platform.desktop.clearReceivedEvents(chat.pid);
    }

    // A link alone records nothing, but one the field did not take brings the prompt back too.
    prompts.shown.clear();
    incidents.received.clear();
    promptFor();
    platform.desktop.setSettable(chat.field, "AXValue", false);
    platform.desktop.setIgnoresTyping(chat.field, true);
    answer(UserAction::sendSecureLink("https://share.example/s/2"));
    ex.advance(std::chrono::seconds(5));
    EXPECT_EQ(platform.desktop.value(chat.field), SECRET_TEXT);
    EXPECT_TRUE(incidents.received.empty());
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_TRUE(prompts.shown[1].context.remedyFailure.has_value());
    EXPECT_TRUE(brain->holdsSubmission());
}

TEST_F(BrainRemedyTest, ProceedAnywaySendsTheTextAllowListsTheFindingAndTheNextSendPassesWithoutAPrompt) {
    promptFor(modifier_flag::SHIFT);
    prompts.answer(UserAction::ignore());
    ex.runUntilIdle();
    EXPECT_TRUE(console.contains("✅ [Brain] Ignoring sensitive content. Re-injecting Enter."));
    ex.advance(100ms);
    const auto downs = keyDowns();
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].event.flags, modifier_flag::SHIFT);
    EXPECT_EQ(downs[0].event.userData, 0);
    EXPECT_TRUE(allowList.isAllowed(sha256Hex(SECRET.text)));
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].method, "POST");
    EXPECT_EQ(nlohmann::json::parse(*backend.calls[0].body).at("value"), sha256Hex(SECRET.text));
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::ignore);

    platform.desktop.clearReceivedEvents(chat.pid);
    type(SECRET_TEXT);
    process(returnEvent());
    ex.advance(100ms);
    EXPECT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(keyDowns().size(), 1u);
}

TEST_F(BrainRemedyTest, SecureAndReplaceInATerminalPastesTheRewrittenCommandAfterErasingTheLine) {
    promptFor();
    ViolationContext context = prompts.shown[0].context;
    context.text = "export API_TOKEN=\"abc123secretvalue\"";
    type(context.text);
    spawn(ex, brain->handleUserAction(UserAction::terminalSecure(), context));
    ex.runUntilIdle();
    const auto pasted = platform.pasteboard.string();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->rfind("export API_TOKEN=\"$(cat '", 0), 0u) << *pasted;
    ASSERT_EQ(keyDowns().size(), 1u);
    EXPECT_EQ(keyDowns()[0].event.keyCode, key_code::U);
    EXPECT_EQ(keyDowns()[0].event.flags, modifier_flag::CONTROL);
    EXPECT_EQ(keyDowns()[0].event.userData, ClipboardHelper::MAGIC_NUMBER);
    ex.advance(99ms);
    EXPECT_EQ(keyDowns().size(), 1u);
    ex.advance(1ms);
    ASSERT_EQ(keyDowns().size(), 2u);
    EXPECT_EQ(keyDowns()[1].event.keyCode, key_code::V);
    EXPECT_EQ(keyDowns()[1].event.flags, modifier_flag::COMMAND);
    EXPECT_TRUE(incidents.received.empty());
    // A chat field is no shell: the line never reads as the rewrite, and the incident says so.
    ex.advance(1s);
    EXPECT_TRUE(console.contains("⚠️ [Brain] Terminal rewrite not confirmed: the line does not read as the rewrite."));
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::block);
    incidents.received.clear();
    ASSERT_EQ(tracking.tracked.size(), 1u);
    std::filesystem::remove(tracking.tracked[0]);

    // A command the sanitizer does not recognise pastes nothing.
    platform.desktop.clearReceivedEvents(chat.pid);
    platform.pasteboard.clearContents();
    context.text = "echo nothing to see";
    type(context.text);
    platform.desktop.clearReceivedEvents(chat.pid);
    spawn(ex, brain->handleUserAction(UserAction::terminalSecure(), context));
    ex.advance(1s);
    EXPECT_TRUE(console.contains(
        "⚠️ [Terminal Sanitizer] Active buffer did not match standard export criteria. Skipping injection."));
    EXPECT_FALSE(platform.pasteboard.string());
    EXPECT_TRUE(keyDowns().empty());
}

TEST_F(BrainRemedyTest, SecureAndReplaceInATerminalIsConfirmedByReadingTheCommandLineAgain) {
    sim::TerminalAppOptions options;
    options.command = "export API_TOKEN=abc123secretvalue";
    const auto terminal = sim::addTerminalApp(platform.desktop, options);
    targets.updateConfigs({MonitoredApp{"t", "Terminal", true, {}, std::nullopt}});
    targets.setActiveApp("Terminal", terminal.pid);
    ViolationContext context;
    context.event = returnEvent();
    context.event.pid = terminal.pid;
    context.event.appName = "terminal";
    context.text = options.command;
    context.entities = {entity("API_KEY", "abc123secretvalue", 17, 34)};
    context.focusedElement = platform.accessibility.handleFor(terminal.buffer);

    auto handle = spawn(ex, brain->handleUserAction(UserAction::terminalSecure(), context));
    ex.advance(1s);
    ASSERT_TRUE(handle.done());
    const auto pasted = platform.pasteboard.string();
    ASSERT_TRUE(pasted);
    // The typed line was erased before the paste: the line is the rewrite alone.
    EXPECT_EQ(platform.desktop.terminalCommand(terminal.buffer), *pasted);
    EXPECT_EQ(platform.desktop.terminalCommand(terminal.buffer).find("abc123secretvalue"), std::string::npos);
    EXPECT_TRUE(console.contains("✅ [Brain] Terminal command rewritten; the line reads as the rewrite."));
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::redact);
    EXPECT_EQ(incidents.received[0].appName, "terminal");
    for (const auto& file : tracking.tracked) std::filesystem::remove(file);
}

TEST_F(BrainRemedyTest, ThePromptIsToldWhetherTheTerminalRewriteCanBeOffered) {
    struct Case {
        std::string text;
        std::string secret;
        bool rewritable;
    };
    const std::vector<Case> cases = {
        {SECRET_TEXT, "sk_live_abcdefghijklmnop", false},
        {R"(export API_TOKEN="sk_live_abcdefghijklmnop")", "sk_live_abcdefghijklmnop", true},
        {"curl -H 'Authorization: Bearer sk_live_abcdefghijklmnop' x", "sk_live_abcdefghijklmnop", false},
        {"export API_TOKEN=sk_live_abcdefghijklmnop; echo ok", "sk_live_abcdefghijklmnop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        prompts.shown.clear();
        scanner.answers[c.text] = {entity("API_KEY", c.secret, 0, 1)};
        type(c.text);
        process(returnEvent());
        ex.runUntilIdle();
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].context.terminalRewritable, c.rewritable);
        prompts.answer(UserAction::close());
        ex.runUntilIdle();
    }
    // Asking writes no secret file: only the rewrite itself does.
    EXPECT_TRUE(tracking.tracked.empty());
}

TEST_F(BrainRemedyTest, SecureLinkActionsReplaceTheFieldAndOnlyTheRedactingOneIsRecorded) {
    const std::string link = "http://dash.test/secret-share/doc#KEY=";
    promptFor();
    answer(UserAction::sendSecureLink(link));
    ex.advance(1s);
    EXPECT_EQ(platform.desktop.value(chat.field), link);
    EXPECT_TRUE(incidents.received.empty());

    prompts = {};
    promptFor();
    answer(UserAction::sendSecureLinkAndRedact(link));
    ex.advance(1s);
    EXPECT_EQ(platform.desktop.value(chat.field), "deploy with  [" + link + "] now");
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::securely);
}

TEST_F(BrainRemedyTest, ActionsThatThePromptHandlesOrAGoneAppDoNothing) {
    promptFor();
    for (const auto& action : {UserAction::close(), UserAction::secureShare(), UserAction::redactAndSecureShare()}) {
        answer(action);
    }
    ex.advance(1s);
    EXPECT_EQ(platform.desktop.value(chat.field), SECRET_TEXT);
    EXPECT_TRUE(incidents.received.empty());
    EXPECT_TRUE(keyDowns().empty());

    platform.desktop.quitApp(chat.pid);
    answer(UserAction::redact());
    ex.advance(1s);
    EXPECT_TRUE(console.contains("❌ Could not find app (PID: " + std::to_string(chat.pid) + ") to refocus."));
    EXPECT_TRUE(incidents.received.empty());
}

TEST_F(BrainRemedyTest, AnAnswerAfterTheBrainIsGoneIsDropped) {
    promptFor();
    brain.reset();
    answer(UserAction::redact());
    ex.advance(1s);
    EXPECT_EQ(prompts.dismissed, 1);
    EXPECT_EQ(platform.desktop.value(chat.field), SECRET_TEXT);
    EXPECT_TRUE(incidents.received.empty());
}

// ---- the redacted text ----------------------------------------------------------------------

TEST(BuildRedactedText, MarkersByModeAndOffsets) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entity> entities;
        std::optional<std::string> link;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no link, one entity", "key abc123 end", {entity("api_key", "abc123", 4, 10)}, std::nullopt,
         "key  [REDACTED_API_KEY] end"},
        {"no link, two entities, no numbers", "a XX b YY", {entity("pw", "YY", 7, 9), entity("token", "XX", 2, 4)},
         std::nullopt, "a  [REDACTED_TOKEN] b  [REDACTED_PW]"},
        {"link, one entity", "pw hunter2", {entity("PASSWORD", "hunter2", 3, 10)}, "L", "pw  [L]"},
        {"link, two entities numbered in text order whatever the scanner order", "a XX b YY",
         {entity("pw", "YY", 7, 9), entity("token", "XX", 2, 4)}, "L",
         "a  [REDACTED_TOKEN_1]  b  [REDACTED_PW_2] \nAccess these 2 secrets via Ferrowline Vault: L"},
        {"offsets past the end are skipped, the rest redacted", "short XX",
         {entity("A", "?", 6, 8), entity("B", "?", 5, 50)}, std::nullopt, "short  [REDACTED_A]"},
        {"negative and empty ranges are skipped", "abc", {entity("A", "", -1, 2), entity("B", "", 2, 2)},
         std::nullopt, "abc"},
        {"offsets count UTF-16 units after characters outside the BMP", "😀😀 key",
         {entity("K", "key", 5, 8)}, std::nullopt, "😀😀  [REDACTED_K]"},
        {"the count names every entity, skipped ones too", "XX", {entity("A", "XX", 0, 2), entity("B", "?", 9, 12)},
         "L", " [REDACTED_A_1] \nAccess these 2 secrets via Ferrowline Vault: L"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buildRedactedText(c.text, c.entities, c.link), c.expected);
    }
}

TEST(MakeIncident, MetadataListsDistinctLabelsInOrderAndTheHashCoversTheWholeText) {
    ViolationContext context;
    context.event.appName = "slack";
    context.text = "two secrets here";
    context.entities = {entity("PASSWORD", "a", 0, 1), entity("API_KEY", "b", 1, 2), entity("PASSWORD", "c", 2, 3)};
    const WallTime now = VirtualExecutor::defaultWallStart();
    const Incident incident = makeIncident(context, IncidentAction::securely, now);
    EXPECT_EQ(incident.metadata, R"({"entity_types":"API_KEY, PASSWORD"})");
    EXPECT_EQ(incident.snippetHash, sha256Hex("two secrets here"));
    EXPECT_FALSE(incident.ruleId);
    EXPECT_EQ(incident.actionTaken, IncidentAction::securely);
    EXPECT_EQ(incident.id.bytes[6] >> 4, 7);  // time-ordered
    EXPECT_NE(incident.id, makeIncident(context, IncidentAction::securely, now).id);
}

}  // namespace
}  // namespace fl::brain_test
