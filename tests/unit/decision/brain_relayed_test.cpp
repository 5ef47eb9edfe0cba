#include "brain_fixture.h"

#include "runtime/hash.h"

#include <fstream>
#include <sstream>

namespace fl::brain_test {
namespace {

constexpr const char* EXPORT_LINE = "export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz012345";
const Entity TOKEN = entity("API_KEY", "ghp_abcdefghijklmnopqrstuvwxyz012345", 13, 49);

struct Sent {
    relay::Answer answer;
    bool final = false;
};

class BrainRelayedTest : public BrainTest {
protected:
    BrainRelayedTest() {
        // A terminal rule beside the Slack one: a shell's line is a terminal's whatever is in front.
        policies.updatePolicies({test_support::slackPolicy(), terminalPolicy()});
        ex.runUntilIdle();
    }

    static PolicyEntity terminalPolicy() {
        PolicyEntity p;
        p.id = "terminal-policy";
        p.name = "Terminal";
        p.isActive = true;
        p.version = 1;
        p.rules = {rule("terminal-keys", PolicyAction::blockRemediate, "API_KEY", "terminal")};
        return p;
    }

    // The prompts outlive this class's members: an answer held there at the end goes nowhere.
    ~BrainRelayedTest() override { prompts.shown.clear(); }

    std::shared_ptr<RelayedReply> replyRecorder() {
        return std::make_shared<RelayedReply>([this](const relay::Answer& a, bool final) { sent.push_back({a, final}); });
    }

    // A page's reply: a rewrite waits for the page's word, kept in `awaited`.
    std::shared_ptr<RelayedReply> pageReplyRecorder() {
        return std::make_shared<RelayedReply>(
            [this](const relay::Answer& a, bool final) { sent.push_back({a, final}); },
            [this](const relay::Answer& a, RelayedReply::Outcome then) {
                sent.push_back({a, true});
                awaited = std::move(then);
            });
    }

    TaskHandle<void> submit(std::string text, relay::SourceKind source = relay::SourceKind::shell) {
        RelayedSubmission s;
        s.source = source;
        s.pid = 4242;
        s.appPid = 4200;
        s.appName = source == relay::SourceKind::shell ? "xterm" : "chromium";
        s.text = std::move(text);
        start = ex.now();
        auto reply = source == relay::SourceKind::shell ? replyRecorder() : pageReplyRecorder();
        auto handle = spawn(ex, brain->decideRelayed(std::move(s), std::move(reply)));
        ex.runUntilIdle();
        return handle;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<Sent> sent;
    RelayedReply::Outcome awaited;
};

TEST_F(BrainRelayedTest, ACleanLineRunsAtOnceAndNothingIsRecorded) {
    auto handle = submit("ls -la /tmp");
    ASSERT_TRUE(handle.done());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.verdict, relay::Verdict::run);
    EXPECT_TRUE(sent[0].final);
    EXPECT_EQ(scanner.scanned, std::vector<std::string>{"ls -la /tmp"});
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(incidents.received.empty());
}

TEST_F(BrainRelayedTest, ALineWithASecretWaitsOnThePromptWithTheTerminalPolicyAndTheRewriteOffered) {
    scanner.answers[EXPORT_LINE] = {TOKEN};
    submit(EXPORT_LINE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.verdict, relay::Verdict::pending);
    EXPECT_FALSE(sent[0].final);
    ASSERT_EQ(prompts.shown.size(), 1u);
    const ViolationContext& context = prompts.shown[0].context;
    // The front application is Slack, yet the shell's line is judged as a terminal's.
    ASSERT_TRUE(context.violatedPolicy);
    EXPECT_EQ(context.violatedPolicy->rule.id, "terminal-keys");
    EXPECT_EQ(context.violatedPolicy->applicationgroup, std::optional<std::string>("terminal"));
    EXPECT_TRUE(context.terminalRewritable);
    EXPECT_EQ(context.event.appName, "xterm");
    EXPECT_EQ(context.event.pid, 4200);
    EXPECT_FALSE(context.focusedElement);
    EXPECT_TRUE(brain->holdsSubmission());
}

// Each choice of the prompt becomes one final verdict for the shell, and the incidents are those
// of the same choice on a held key.
TEST_F(BrainRelayedTest, EachChoiceGivesTheShellItsVerdictAndTheSameIncident) {
    struct Case {
        UserAction action;
        relay::Verdict verdict;
        std::optional<IncidentAction> incident;
    };
    const Case cases[] = {
        {UserAction::ignore(), relay::Verdict::run, IncidentAction::ignore},
        {UserAction::terminalSecure(), relay::Verdict::rewrite, std::nullopt},
        {UserAction::redact(), relay::Verdict::rewrite, IncidentAction::redact},
        {UserAction::sendSecureLinkAndRedact("https://x.test/s/1"), relay::Verdict::rewrite, IncidentAction::securely},
        {UserAction::close(), relay::Verdict::hold, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(caseName(c.action.kind)));
        sent.clear();
        prompts.shown.clear();
        incidents.received.clear();
        // Allowed by an earlier "Proceed Anyway": start each case from a fresh secret.
        const std::string secret = "ghp_" + std::string(caseName(c.action.kind)) + "abcdefghijklmnopqrstuvwxyz";
        const std::string line = "export TOKEN=" + secret;
        scanner.answers[line] = {entity("API_KEY", secret, 13, static_cast<std::int64_t>(line.size()))};
        submit(line);
        ASSERT_EQ(prompts.shown.size(), 1u);
        prompts.answer(c.action);
        ex.runUntilIdle();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].answer.verdict, c.verdict);
        EXPECT_TRUE(sent[1].final);
        if (c.verdict == relay::Verdict::rewrite) EXPECT_EQ(sent[1].answer.line.find(secret), std::string::npos);
        if (c.incident) {
            ASSERT_EQ(incidents.received.size(), 1u);
            EXPECT_EQ(incidents.received[0].actionTaken, *c.incident);
            EXPECT_EQ(incidents.received[0].appName, "xterm");
            EXPECT_EQ(incidents.received[0].snippetHash, sha256Hex(line));
        } else {
            EXPECT_TRUE(incidents.received.empty());
        }
        EXPECT_FALSE(brain->holdsSubmission());
    }
}

// A page's editor may decline the redaction: only a field that holds it counts as redacted.
TEST_F(BrainRelayedTest, APageRedactionIsRecordedOnlyOnceThePageSaysItsFieldHoldsIt) {
    struct Case {
        const char* name;
        UserAction action;
        std::optional<relay::RemedyOutcome> word;
        IncidentAction incident;
    };
    const Case cases[] = {
        {"redact, verified", UserAction::redact(), relay::RemedyOutcome::verified, IncidentAction::redact},
        {"redact, unverified", UserAction::redact(), relay::RemedyOutcome::unverified, IncidentAction::failedRemedy},
        {"redact, no word", UserAction::redact(), std::nullopt, IncidentAction::failedRemedy},
        {"link and redact, verified", UserAction::sendSecureLinkAndRedact("https://x.test/s/1"),
         relay::RemedyOutcome::verified, IncidentAction::securely},
        {"link and redact, unverified", UserAction::sendSecureLinkAndRedact("https://x.test/s/1"),
         relay::RemedyOutcome::unverified, IncidentAction::failedRemedy},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        prompts.shown.clear();
        incidents.received.clear();
        decisions.records.clear();
        console.clear();
        awaited = nullptr;
        // Each case's redaction reads differently, so the last one cannot pass for this one's.
        const std::string secret = "ghp_" + std::to_string(++n) + "abcdefghijklmnopqrstuvwxyz";
        const std::string prefix = "token " + std::to_string(n) + " is ";
        const std::string text = prefix + secret;
        scanner.answers[text] = {entity("API_KEY", secret, static_cast<std::int64_t>(prefix.size()),
                                        static_cast<std::int64_t>(text.size()))};
        submit(text, relay::SourceKind::browser);
        ASSERT_EQ(prompts.shown.size(), 1u);
        prompts.answer(c.action);
        ex.runUntilIdle();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].answer.verdict, relay::Verdict::rewrite);
        const std::string redacted = sent[1].answer.line;
        EXPECT_EQ(redacted.find(secret), std::string::npos);
        // Nothing is recorded before the page's word.
        ASSERT_TRUE(awaited);
        EXPECT_TRUE(incidents.received.empty());
        awaited(c.word);
        ex.runUntilIdle();
        ASSERT_EQ(incidents.received.size(), 1u);
        EXPECT_EQ(incidents.received[0].actionTaken, c.incident);
        EXPECT_EQ(incidents.received[0].appName, "chromium");
        ASSERT_FALSE(decisions.records.empty());
        EXPECT_EQ(decisions.records.back().outcome, std::string(rawValue(c.incident)));
        EXPECT_EQ(decisions.records.back().via, "browser");
        const bool failed = c.incident == IncidentAction::failedRemedy;
        EXPECT_EQ(console.linesStartingWith("⚠️ [Brain] The page").size(), failed ? 1u : 0u);
        // Only a redaction the field holds is let go unscanned when it is sent.
        EXPECT_EQ(brain->lastRedactedText() == redacted, !failed);
        EXPECT_FALSE(brain->holdsSubmission());
    }
}

TEST_F(BrainRelayedTest, SecureAndReplaceHandsTheShellALineThatReadsTheSecretFromAPrivateFile) {
    scanner.answers[EXPORT_LINE] = {TOKEN};
    submit(EXPORT_LINE);
    prompts.answer(UserAction::terminalSecure());
    ex.runUntilIdle();
    ASSERT_EQ(sent.size(), 2u);
    const std::string& line = sent[1].answer.line;
    ASSERT_EQ(line.rfind("export TOKEN=\"$(cat '", 0), 0u) << line;
    const auto open = line.find('\'') + 1;
    const std::string path = line.substr(open, line.find('\'', open) - open);
    EXPECT_EQ(readFile(path), TOKEN.text);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(BrainRelayedTest, ProceedAnywayAllowsTheFindingSoTheSameLineRunsWithoutAPromptNextTime) {
    scanner.answers[EXPORT_LINE] = {TOKEN};
    submit(EXPORT_LINE);
    prompts.answer(UserAction::ignore());
    ex.runUntilIdle();
    EXPECT_TRUE(allowList.isAllowed(sha256Hex(TOKEN.text)));
    sent.clear();
    submit(EXPORT_LINE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.verdict, relay::Verdict::run);
    EXPECT_EQ(prompts.shown.size(), 1u);
}

TEST_F(BrainRelayedTest, AScanPastTheDeadlineRunsTheLineOnceAndTheLateFindingOpensNoPrompt) {
    scanner.answers[EXPORT_LINE] = {TOKEN};
    scanner.delay = std::chrono::seconds(10);
    scanner.honoursCancellation = false;
    auto handle = submit(EXPORT_LINE);
    ex.advance(DlpBrain::PROCESSING_TIMEOUT - 1ms);
    EXPECT_TRUE(sent.empty());
    ex.advance(1ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].answer.verdict, relay::Verdict::run);
    ex.advance(std::chrono::seconds(10));
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(BrainRelayedTest, APromptThatGoesAwayUnansweredKeepsTheLineHeld) {
    scanner.answers[EXPORT_LINE] = {TOKEN};
    submit(EXPORT_LINE);
    ASSERT_EQ(sent.size(), 1u);
    // A newer prompt replaced it: the presenter lets go of the answer callback.
    prompts.shown.clear();
    ex.runUntilIdle();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].answer.verdict, relay::Verdict::hold);
    EXPECT_TRUE(sent[1].final);
}

// Bytes a shell may hold that are not text: the rest is still scanned, but the line is never
// rewritten, since the shell would not get it back byte for byte.
TEST_F(BrainRelayedTest, InvalidUtf8OrNulIsScannedAsReplacementCharactersAndNeverRewritten) {
    const std::string invalid = std::string("export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz012345 #\xff\xfe");
    const std::string withNul = std::string("export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz012345 #") + '\0' + "x";
    const std::string scannedInvalid = "export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz012345 #\xEF\xBF\xBD\xEF\xBF\xBD";
    scanner.answers[scannedInvalid] = {TOKEN};
    scanner.answers[withNul] = {TOKEN};
    for (const auto& line : {invalid, withNul}) {
        prompts.shown.clear();
        scanner.scanned.clear();
        sent.clear();
        submit(line);
        ASSERT_EQ(scanner.scanned.size(), 1u);
        EXPECT_EQ(scanner.scanned[0], line == invalid ? scannedInvalid : withNul);
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_FALSE(prompts.shown[0].context.terminalRewritable);
        prompts.answer(UserAction::terminalSecure());
        ex.runUntilIdle();
        // Asked anyway (an older prompt): the line stays as it is, never half-rewritten.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].answer.verdict, relay::Verdict::hold);
    }
}

}  // namespace
}  // namespace fl::brain_test
