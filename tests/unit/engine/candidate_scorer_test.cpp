// The model seam: a scorer sees only the contextual candidates, and its verdict decides them.

#include "engine/detect/catalogue.h"
#include "engine/detect/pattern_database.h"
#include "engine/detect/secret_detector.h"

#include <gtest/gtest.h>

namespace fl::detect {
namespace {

class FixedScorer final : public CandidateScorer {
public:
    explicit FixedScorer(double score) : score_(score) {}
    void rescore(std::string_view, std::span<Candidate> candidates) override {
        for (auto& c : candidates) {
            seen.emplace_back(c.entry->id);
            c.score = score_;
        }
    }
    std::vector<std::string> seen;

private:
    double score_;
};

std::unique_ptr<SecretDetector> detectorWith(CandidateScorer& scorer) {
    std::string error;
    auto database = PatternDatabase::compile(detectorCatalogue(), error);
    return std::make_unique<SecretDetector>(std::move(database), detectorCatalogue(), &scorer);
}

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

}  // namespace
}  // namespace fl::detect
