// The model seam: a scorer sees only the contextual candidates, and its verdict decides them.

#include "engine/detect/catalogue.h"
#include "engine/detect/pattern_database.h"
#include "engine/detect/secret_detector.h"
#include "test_detector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fl::detect {
namespace {

class FixedScorer final : public CandidateScorer {
public:
    explicit FixedScorer(double score, bool decidesDoubtful = false) : score_(score), decidesDoubtful_(decidesDoubtful) {}
    void rescore(std::string_view text, std::span<Candidate> candidates) override {
        for (auto& c : candidates) {
            seen.emplace_back(c.entry->id);
            values.emplace_back(std::string(text.substr(c.start, c.end - c.start)) + (c.doubtful ? " (doubtful)" : ""));
            ruleScores.push_back(c.score);
            c.score = score_;
        }
    }
    bool decidesDoubtful() const override { return decidesDoubtful_; }
    std::vector<std::string> seen;
    std::vector<std::string> values;
    std::vector<double> ruleScores;

private:
    double score_;
    bool decidesDoubtful_;
};

using testing::detectorWith;

class ThrowingScorer final : public CandidateScorer {
public:
    void rescore(std::string_view, std::span<Candidate>) override { throw std::runtime_error("model failed"); }
};

const std::string TEXT = "password = \"Vx9#mQ2!pLr7\"\ntoken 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\n";

TEST(CandidateScorer, decidesContextualCandidatesAndNeverSeesProviderFormats) {
    FixedScorer rejecting(0.1);
    auto detector = detectorWith(rejecting);
    const auto findings = detector->detect(TEXT);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].entry->id, "github_token") << "provider formats do not depend on the scorer";
    EXPECT_EQ(rejecting.seen, std::vector<std::string>{"password_assignment"});

    FixedScorer accepting(0.9);
    auto confirming = detectorWith(accepting);
    const auto both = confirming->detect(TEXT);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].entry->id, "password_assignment");
    EXPECT_DOUBLE_EQ(both[0].score, 0.9);
}

TEST(CandidateScorer, aFailingScorerCostsNoFindingTheRulesAccept) {
    ThrowingScorer failing;
    auto detector = detectorWith(failing);
    std::vector<std::string> failures;
    static std::vector<std::string>* log = nullptr;
    log = &failures;
    detector->setFailureLog([](std::string_view stage, std::string_view) { log->emplace_back(stage); });
    const auto findings = detector->detect(TEXT);
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].entry->id, "password_assignment");
    EXPECT_EQ(findings[1].entry->id, "github_token");
    EXPECT_EQ(failures, std::vector<std::string>{"candidate scorer"});
}

TEST(CandidateScorer, seesValuesTheRulesOnlyDoubtWhenItCanDecideThem) {
    struct Case {
        const char* text;
        const char* seenAs;  // nullptr: hard rules refuse it, no scorer ever sees it
    };
    const Case cases[] = {
        {"the wifi password is marigold, ask me again if needed", "marigold (doubtful)"},
        {"SESSION_SECRET=kqzvbnmtrwplxjhgfd", "kqzvbnmtrwplxjhgfd (doubtful)"},
        {"api_key: q8z3kf9w", "q8z3kf9w (doubtful)"},
        {"password = \"Vx9#mQ2!pLr7\"", "Vx9#mQ2!pLr7"},
        {"password = ${DB_PASSWORD}", nullptr},
        {"the door passcode is 4471", nullptr},
        {"password_hash = kqzvbnmtrwplxjhgfd", nullptr},
        {"the password is qwertyuiop", nullptr},
        {"the password is weak, change it", nullptr},  // a sentence about the password
        {"REDIS_PASSWORD=sparrow", "sparrow (doubtful)"},
        {"for the load test I used SESSION_SECRET=kqzvbnmtrwplxjhgfd locally", "kqzvbnmtrwplxjhgfd (doubtful)"},
        {"if (fresh) session_token = zqxwvrtpmnbkjhgf;", nullptr},
        // Where a doubtful value stands rules the model out: code, phrases, verbs, constants' docs.
        {"struct LoopSinkPass : public PassInfoMixin<LoopSinkPass> {", nullptr},
        {"TOKEN_ENDS = TSPECIALS | WSP", nullptr},
        {"    GRLOG_PASS = 0x04,", nullptr},
        {"  Password : pchar = 'geen';", nullptr},
        {" * @G_ASK_PASSWORD_NEED_PASSWORD: operation requires a password.", nullptr},
        {"you will be prompted for a password to protect your key", nullptr},
        {"# If no login/password was specified but netrc was requested,", nullptr},
        {"api_key = get_api_key()", nullptr},
    };
    for (const auto& c : cases) {
        FixedScorer ruleBound(0.9, false);
        FixedScorer deciding(0.9, true);
        auto plain = detectorWith(ruleBound);
        auto withModel = detectorWith(deciding);
        const auto before = plain->detect(c.text);
        const auto after = withModel->detect(c.text);
        if (!c.seenAs) {
            EXPECT_TRUE(deciding.values.empty()) << c.text;
            EXPECT_TRUE(after.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(deciding.values, std::vector<std::string>{c.seenAs}) << c.text;
        ASSERT_EQ(after.size(), 1u) << c.text << ": the scorer's verdict decides";
        const bool doubtful = std::string_view(c.seenAs).ends_with("(doubtful)");
        EXPECT_EQ(ruleBound.values.size(), doubtful ? 0u : 1u) << c.text << ": without a deciding scorer doubts drop the value";
        EXPECT_EQ(before.size(), doubtful ? 0u : 1u) << c.text;
        if (doubtful) EXPECT_LT(deciding.ruleScores[0], REPORT_THRESHOLD) << "a doubtful value is not reported on its own";
    }
}

// A text of nothing but candidates: the scorer decides the first ones up to the budget and the rest
// keep the rules' verdict, so the cost of the model stays linear and bounded whatever the text.
TEST(CandidateScorer, decidesAtMostTheBudgetOfCandidatesAndTheRestKeepTheRulesVerdict) {
    struct Recording final : CandidateScorer {
        void rescore(std::string_view, std::span<Candidate> candidates) override {
            for (auto& c : candidates) {
                starts.push_back(c.start);
                c.score = 0.1;
            }
        }
        bool decidesDoubtful() const override { return true; }
        std::vector<std::size_t> starts;
    };
    for (const std::size_t units : {std::size_t{100}, std::size_t{1000}, std::size_t{5000}}) {
        std::string text;
        for (std::size_t i = 0; i < units; ++i) text += "password=Vx9mQ2pLr7zz" + std::to_string(1000 + i) + " ";
        const auto rulesAlone = testing::sharedDetector().detect(text);
        ASSERT_EQ(rulesAlone.size(), units) << "one plausible password per unit";
        Recording rejecting;
        const auto findings = detectorWith(rejecting)->detect(text);
        const std::size_t budget = scorerBudget(text.size());
        ASSERT_EQ(rejecting.starts.size(), std::min(units, budget)) << units;
        EXPECT_TRUE(std::is_sorted(rejecting.starts.begin(), rejecting.starts.end())) << "the first ones, in text order";
        ASSERT_EQ(findings.size(), units - rejecting.starts.size()) << "what the scorer did not see stands as the rules found it";
        if (!findings.empty()) EXPECT_GT(findings.front().start, rejecting.starts.back());
    }
}

}  // namespace
}  // namespace fl::detect
