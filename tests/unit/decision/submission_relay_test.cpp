/*
 * Drives SubmissionRelay with frames made by relay::encodeSubmission, using a simulated process
 * table. The tests check which peers may speak for which shell or browser, what verdicts come
 * back, and how a page redaction waits for an outcome frame. Each send call strips the header,
 * passes the payload and the peer's credentials to handle, runs the executor until idle, and
 * returns the RecordingReply with decoded answers. current stays null until a test sets it to
 * brain; the relay reads it through a lambda on each frame, and a null current means no
 * protection.
 */
#include "brain_fixture.h"

#include "decision/submission_relay.h"
#include "sim/sim_relay.h"

namespace fl::brain_test {
namespace {

// The uid defaults to the session user, so only the entries that pass 0 belong to another user.
class TableOfProcesses : public sim::SimProcessTable {
public:
    static constexpr std::uint32_t USER = 1000;
    void add(Pid pid, Pid parent, std::string name, std::uint32_t uid = USER) {
        SimProcessTable::add(pid, parent, std::move(name), uid);
    }
};

// What the socket would write back to one sender.
class RecordingReply : public SubmissionReply {
public:
    // Each entry pairs a decoded answer with the "last" flag sent with it.
    std::vector<std::pair<relay::Answer, bool>> answers;
    bool closed = false;
    void send(std::string frame, bool last) override {
        // std::get throws if the payload decodes to something other than an Answer, which fails
        // the test.
        auto payload = std::string_view(frame).substr(relay::HEADER_SIZE);
        answers.emplace_back(std::get<relay::Answer>(relay::decodeAnswer(payload)), last);
    }
    void close() override { closed = true; }
    // Keeps the wait time and the follow-up so a test can later call followUp with any frame, or
    // with none, in place of the socket.
    void sendAndAwait(std::string frame, std::chrono::milliseconds within, FollowUp then) override {
        send(std::move(frame), true);
        awaitedFor = within;
        followUp = std::move(then);
    }
    std::optional<std::chrono::milliseconds> awaitedFor;
    FollowUp followUp;
};

// The tree built below is init(1) → XTERM → SHELL → SUBSHELL → CLIENT. STRANGER has the same
// program name as CLIENT but hangs directly off init.
constexpr Pid XTERM = 300, SHELL = 301, SUBSHELL = 302, CLIENT = 303, STRANGER = 400;

class SubmissionRelayTest : public BrainTest {
protected:
    SubmissionRelayTest() {
        table.add(1, 0, "init", 0);
        table.add(XTERM, 1, "XTerm");
        table.add(SHELL, XTERM, "bash");
        table.add(SUBSHELL, SHELL, "bash");
        table.add(CLIENT, SUBSHELL, "ferrowline-hook");
        table.add(STRANGER, 1, "ferrowline-hook");
    }

    // claimed is the pid written inside the submission, and peer is the pid the socket's
    // credentials report; the relay compares the two against the table.
    std::shared_ptr<RecordingReply> send(relay::FrameKind kind, const std::string& text, Pid claimed, Pid peer,
                                         relay::SourceKind source = relay::SourceKind::shell) {
        relay::Submission s;
        s.source = source;
        s.app = "bash";
        s.pid = claimed;
        s.text = text;
        const std::string frame = relay::encodeSubmission(s, kind);
        auto reply = std::make_shared<RecordingReply>();
        // The kind byte travels apart from the payload, and the credentials always carry the
        // session user's uid.
        relayService.handle(ReceivedFrame{static_cast<std::uint8_t>(kind), frame.substr(relay::HEADER_SIZE),
                                          PeerCredentials{peer, TableOfProcesses::USER}},
                            reply);
        // Running until idle lets any scan and prompt started by handle happen before the reply is
        // inspected.
        ex.runUntilIdle();
        return reply;
    }

    TableOfProcesses table;
    HookedShells shells{table, TableOfProcesses::USER};
    std::shared_ptr<DlpBrain> current;
    CoveredBrowsers browsers{table, TableOfProcesses::USER};
    // The lambda reads current on each call, so a test can switch protection on after the relay is
    // built.
    SubmissionRelay relayService{SubmissionRelay::Deps{ex, console, shells, table, [this] { return current; }, &browsers}};
};

TEST_F(SubmissionRelayTest, WithoutProtectionEveryLineRunsAtOnceAndTheShellIsStillRecorded) {
    // With current null the line is answered run with last set, and nothing is scanned. SHELL is
    // still recorded against XTERM, because CLIENT descends from SHELL through SUBSHELL.
    const auto reply = send(relay::FrameKind::submission, "export TOKEN=abc", SHELL, CLIENT);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].first.verdict, relay::Verdict::run);
    EXPECT_TRUE(reply->answers[0].second);
    EXPECT_TRUE(scanner.scanned.empty());
    EXPECT_EQ(shells.terminalOf(SHELL), std::optional<Pid>(XTERM));
}

TEST_F(SubmissionRelayTest, ALineIsScannedWithTheTerminalNamedAsItsApplication) {
    current = brain;
    // Offsets 7 to 31: "deploy " is 7 characters and the key is 24.
    scanner.answers["deploy sk_live_abcdefghijklmnop"] = {entity("API_KEY", "sk_live_abcdefghijklmnop", 7, 31)};
    const auto reply = send(relay::FrameKind::submission, "deploy sk_live_abcdefghijklmnop", SHELL, CLIENT);
    EXPECT_EQ(scanner.scanned, std::vector<std::string>{"deploy sk_live_abcdefghijklmnop"});
    ASSERT_EQ(reply->answers.size(), 1u);
    // The first answer is pending and keeps the socket open. The prompt names the terminal
    // "xterm", in lower case though the table spells it "XTerm", under XTERM's pid. Closing the
    // prompt sends hold as the second answer.
    EXPECT_EQ(reply->answers[0].first.verdict, relay::Verdict::pending);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].context.event.appName, "xterm");
    EXPECT_EQ(prompts.shown[0].context.event.pid, XTERM);
    prompts.answer(UserAction::close());
    ex.runUntilIdle();
    ASSERT_EQ(reply->answers.size(), 2u);
    EXPECT_EQ(reply->answers[1].first.verdict, relay::Verdict::hold);
    prompts.shown.clear();
}

// What a process of the session may not do through the socket.
TEST_F(SubmissionRelayTest, MalformedFramesAndClaimsOfAnotherShellAreRefusedUnanswered) {
    current = brain;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<RecordingReply>()> send;
    };
    // STRANGER does not descend from SHELL. The pair 500/501 belongs to uid 0, not the session
    // user. 602's path up to SHELL runs through 601, 600, CLIENT and SUBSHELL, more steps than the
    // relay accepts, while CLIENT's two steps are accepted. Answer frames are refused, and so is
    // an outcome frame with no redaction waiting for it.
    const Case cases[] = {
        {"a shell it does not descend from", [&] { return send(relay::FrameKind::submission, "ls", SHELL, STRANGER); }},
        {"a process of another user", [&] {
             table.add(500, 1, "bash", 0);
             table.add(501, 500, "ferrowline-hook", 0);
             return send(relay::FrameKind::submission, "ls", 500, 501);
         }},
        {"too far up", [&] {
             table.add(600, CLIENT, "sh");
             table.add(601, 600, "sh");
             table.add(602, 601, "ferrowline-hook");
             return send(relay::FrameKind::submission, "ls", SHELL, 602);
         }},
        {"an answer frame", [&] { return send(relay::FrameKind::answer, "ls", SHELL, CLIENT); }},
        {"an outcome frame with nothing before it", [&] { return send(relay::FrameKind::outcome, "ls", SHELL, CLIENT); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = c.send();
        EXPECT_TRUE(reply->closed);
        EXPECT_TRUE(reply->answers.empty());
    }
    EXPECT_TRUE(scanner.scanned.empty());
    // None of the refused frames recorded SHELL's terminal.
    EXPECT_FALSE(shells.terminalOf(SHELL));
    // A registration is recorded and not answered.
    const auto registered = send(relay::FrameKind::registration, "", SHELL, CLIENT);
    EXPECT_TRUE(registered->closed);
    EXPECT_TRUE(registered->answers.empty());
    EXPECT_EQ(shells.terminalOf(SHELL), std::optional<Pid>(XTERM));
}

constexpr Pid BROWSER = 700, HOST = 701;

TEST_F(SubmissionRelayTest, APageTextIsScannedInTheNameOfTheBrowserThatStartedTheHost) {
    table.add(BROWSER, 1, "chromium");
    table.add(HOST, BROWSER, "ferrowline-nati");
    current = brain;
    scanner.answers["key sk_live_abcdefghijklmnop"] = {entity("API_KEY", "sk_live_abcdefghijklmnop", 4, 28)};
    // HOST is a child of BROWSER, so its claim to speak for BROWSER stands, and the prompt uses
    // the browser's name and pid.
    const auto reply = send(relay::FrameKind::submission, "key sk_live_abcdefghijklmnop", BROWSER, HOST, relay::SourceKind::browser);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].context.event.appName, "chromium");
    EXPECT_EQ(prompts.shown[0].context.event.pid, BROWSER);
    prompts.answer(UserAction::redact());
    ex.runUntilIdle();
    ASSERT_EQ(reply->answers.size(), 2u);
    // Redacting a page answers rewrite.
    EXPECT_EQ(reply->answers[1].first.verdict, relay::Verdict::rewrite);
    prompts.shown.clear();

    // A host that names a process other than its parent speaks only for itself.
    scanner.answers["other sk_live_abcdefghijklmnop"] = {entity("API_KEY", "sk_live_abcdefghijklmnop", 6, 30)};
    // XTERM is not HOST's parent, so the prompt is raised in HOST's own pid.
    send(relay::FrameKind::submission, "other sk_live_abcdefghijklmnop", XTERM, HOST, relay::SourceKind::browser);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].context.event.pid, HOST);
    prompts.answer(UserAction::close());
    ex.runUntilIdle();
    prompts.shown.clear();
}

// After a page's redaction the socket stays open for the page's word; what arrives decides the incident.
TEST_F(SubmissionRelayTest, APageRedactionWaitsForTheOutcomeFrameAndRefusesAnythingElse) {
    table.add(BROWSER, 1, "chromium");
    table.add(HOST, BROWSER, "ferrowline-nati");
    current = brain;
    struct Case {
        const char* name;
        std::optional<ReceivedFrame> frame;
        IncidentAction incident;
    };
    // Builds an outcome frame from HOST with the encoded outcome as its payload.
    const auto outcomeFrame = [](relay::RemedyOutcome o) {
        return ReceivedFrame{static_cast<std::uint8_t>(relay::FrameKind::outcome),
                             relay::encodeOutcome(o).substr(relay::HEADER_SIZE), PeerCredentials{HOST, TableOfProcesses::USER}};
    };
    // Only a verified outcome is recorded as redact. An unverified outcome, no frame at all, a
    // frame of another kind, an unrecognised payload or a 4096-byte payload are each recorded as
    // failedRemedy.
    const Case cases[] = {
        {"verified", outcomeFrame(relay::RemedyOutcome::verified), IncidentAction::redact},
        {"unverified", outcomeFrame(relay::RemedyOutcome::unverified), IncidentAction::failedRemedy},
        {"nothing", std::nullopt, IncidentAction::failedRemedy},
        {"another kind", ReceivedFrame{static_cast<std::uint8_t>(relay::FrameKind::answer), "\x01", {}}, IncidentAction::failedRemedy},
        {"an unknown word", ReceivedFrame{static_cast<std::uint8_t>(relay::FrameKind::outcome), "\x07", {}}, IncidentAction::failedRemedy},
        {"a long payload", ReceivedFrame{static_cast<std::uint8_t>(relay::FrameKind::outcome), std::string(4096, '\x01'), {}},
         IncidentAction::failedRemedy},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        incidents.received.clear();
        prompts.shown.clear();
        // A fresh secret per case keeps the scanner's canned answers apart; case 1 uses
        // "sk_live_1abcdefghijklmnop". The entity runs from offset 4 to the end of the text.
        const std::string secret = "sk_live_" + std::to_string(++n) + "abcdefghijklmnop";
        const std::string text = "key " + secret;
        scanner.answers[text] = {entity("API_KEY", secret, 4, static_cast<std::int64_t>(text.size()))};
        const auto reply = send(relay::FrameKind::submission, text, BROWSER, HOST, relay::SourceKind::browser);
        ASSERT_EQ(prompts.shown.size(), 1u);
        prompts.answer(UserAction::redact());
        ex.runUntilIdle();
        ASSERT_EQ(reply->answers.size(), 2u);
        EXPECT_EQ(reply->answers[1].first.verdict, relay::Verdict::rewrite);
        ASSERT_TRUE(reply->followUp);
        // The relay waits relay::REMEDY_OUTCOME_TIME for the page's word.
        EXPECT_EQ(reply->awaitedFor, std::optional(relay::REMEDY_OUTCOME_TIME));
        // No incident is filed until the follow-up runs.
        EXPECT_TRUE(incidents.received.empty());
        reply->followUp(c.frame);
        ex.runUntilIdle();
        ASSERT_EQ(incidents.received.size(), 1u);
        EXPECT_EQ(incidents.received[0].actionTaken, c.incident);
    }
    prompts.shown.clear();
}

// A shell gets its rewrite as the last answer with no follow-up, and the redact incident is filed
// straight away.
TEST_F(SubmissionRelayTest, AShellRedactionIsRecordedAtOnceWithoutWaitingForAWord) {
    current = brain;
    scanner.answers["deploy sk_live_abcdefghijklmnop"] = {entity("API_KEY", "sk_live_abcdefghijklmnop", 7, 31)};
    const auto reply = send(relay::FrameKind::submission, "deploy sk_live_abcdefghijklmnop", SHELL, CLIENT);
    prompts.answer(UserAction::redact());
    ex.runUntilIdle();
    ASSERT_EQ(reply->answers.size(), 2u);
    EXPECT_EQ(reply->answers[1].first.verdict, relay::Verdict::rewrite);
    EXPECT_TRUE(reply->answers[1].second);
    EXPECT_FALSE(reply->followUp);
    ASSERT_EQ(incidents.received.size(), 1u);
    EXPECT_EQ(incidents.received[0].actionTaken, IncidentAction::redact);
    prompts.shown.clear();
}

// Coverage follows the registering host. A host registering its own parent covers that parent
// only, and one naming any other process covers nothing. Once the host's start time changes or it
// leaves the table, the browser is no longer covered.
TEST_F(SubmissionRelayTest, ABrowserIsCoveredByItsExtensionWhileTheHostItStartedLives) {
    table.add(BROWSER, 1, "chromium");
    table.add(HOST, BROWSER, "ferrowline-nati");
    EXPECT_FALSE(browsers.covers(BROWSER));
    // A host naming another process than the one it runs under announces nothing.
    send(relay::FrameKind::registration, "", XTERM, HOST, relay::SourceKind::browser);
    EXPECT_FALSE(browsers.covers(XTERM));
    EXPECT_FALSE(browsers.covers(BROWSER));
    const auto registered = send(relay::FrameKind::registration, "", BROWSER, HOST, relay::SourceKind::browser);
    EXPECT_TRUE(registered->closed);
    EXPECT_TRUE(browsers.covers(BROWSER));
    EXPECT_FALSE(browsers.covers(HOST));
    EXPECT_FALSE(browsers.covers(XTERM));
    // The browser ended the host (the extension went away), or another process took its id.
    table.at(HOST).startTime = 2;
    EXPECT_FALSE(browsers.covers(BROWSER));
    table.remove(HOST);
    EXPECT_FALSE(browsers.covers(BROWSER));
}

}  // namespace
}  // namespace fl::brain_test
