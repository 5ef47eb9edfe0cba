/*
 * Checks how a decision record becomes one log line, and that the brain writes exactly one record
 * per submission and per user choice. The table test calls decisionLine directly. The fixture test
 * types text, presses Return, and advances the virtual clock in BrainTest. It then reads
 * decisions.records. Last, expectNothingOf formats every record again and looks for any
 * 4-character slice of the secret.
 */
#include "brain_fixture.h"

#include "decision/decision_log.h"
#include "runtime/hash.h"

namespace fl::brain_test {
namespace {

TEST(DecisionLine, NamesAppWayOutcomeFingerprintsAndTimeOnOneLine) {
    struct Case {
        const char* what;
        DecisionRecord record;
        std::string line;
    };
    const std::vector<Case> cases{
        {"clean", {"slack", "Return", "sent", {}, 43ms}, "slack (Return): sent; 43 ms"},
        {"two findings",
         {"chromium", "click", "held for the user", {{"API_KEY", "1a2b3c4d"}, {"PASSWORD", "0f9e8d7c"}}, 1500us},
         "chromium (click): held for the user; API_KEY 1a2b3c4d, PASSWORD 0f9e8d7c; 1 ms"},
        {"no name", {"", "shell", "sent", {}, 0ms}, "unnamed app (shell): sent; 0 ms"},
        // A window class or rule name cannot start a forged line of its own.
        {"control characters",
         {"chat\n[ERROR] forged", "Return", "sent", {{"KEY\r\x1b[2J", "00000000"}}, 5ms},
         "chat?[ERROR] forged (Return): sent; KEY??[2J 00000000; 5 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decisionLine(c.record), c.line);
    }
}

class DecisionLogTest : public BrainTest {
protected:
    // No record, as it would be written, holds any part of `secret` longer than 3 characters.
    void expectNothingOf(const std::string& secret) {
        for (const auto& record : decisions.records) {
            const std::string line = decisionLine(record);
            // Writing the bound as i + 4 <= size means a secret under 4 characters gives no
            // windows, where size - 4 would wrap around. A 12-character secret gives the 9 windows
            // starting at 0 through 8.
            for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
                EXPECT_EQ(line.find(secret.substr(i, 4)), std::string::npos) << line;
            }
        }
    }
};

TEST_F(DecisionLogTest, EachSubmissionAndEachChoiceIsOneRecordWithoutTheSecret) {
    // The 30 ms scan delay is what the record's elapsed time must report; the later delivery is
    // not counted.
    scanner.delay = 30ms;
    type("hello team");
    process(returnEvent());
    ex.advance(3s);
    ASSERT_EQ(decisions.records.size(), 1u);
    EXPECT_EQ(decisions.records[0].app, "slack");
    EXPECT_EQ(decisions.records[0].via, "Return");
    EXPECT_EQ(decisions.records[0].outcome, "sent");
    EXPECT_EQ(decisions.records[0].elapsed, 30ms);  // the scan: the decision, not the delivery
    scanner.delay = 0ms;

    const std::string secret = "Xk9#mQ2vLwPz";
    const std::string text = "DB_PASSWORD=" + secret;
    // Offsets 12 to 24 cover the secret, since "DB_PASSWORD=" is 12 characters and the secret is
    // 12 more.
    scanner.answers[text] = {entity("PASSWORD", secret, 12, 24)};
    type(text);
    process(returnEvent());
    ex.advance(3s);
    ASSERT_EQ(prompts.shown.size(), 1u);
    ASSERT_EQ(decisions.records.size(), 2u);
    EXPECT_EQ(decisions.records[1].outcome, "held for the user");
    // The record carries the rule name and secretFingerprint of the match, never the matched text.
    EXPECT_EQ(decisions.records[1].entities,
              (std::vector<std::pair<std::string, std::string>>{{"PASSWORD", secretFingerprint(secret)}}));

    ex.advance(2s);  // the user reads the prompt
    prompts.answer(UserAction::redact());
    ex.advance(3s);
    ASSERT_EQ(decisions.records.size(), 3u);
    EXPECT_EQ(decisions.records[2].outcome, "Redacted submission");
    EXPECT_EQ(decisions.records[2].via, "Return");
    // The time runs from the Return, so it includes the 2 s the prompt waited for the user.
    EXPECT_GE(decisions.records[2].elapsed, 2s) << "counted from the Return";
    expectNothingOf(secret);
}

}  // namespace
}  // namespace fl::brain_test
