#pragma once

// The detection library's entry point: text in, non-overlapping findings out.

#include "engine/detect/candidate_scorer.h"
#include "engine/detect/pattern_database.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace fl::detect {

// Findings at or above this score are reported.
inline constexpr double REPORT_THRESHOLD = 0.5;

using Finding = Candidate;

class SecretDetector {
public:
    // `scorer` may be null (rules only); it must outlive the detector.
    SecretDetector(std::unique_ptr<PatternDatabase> database, std::span<const DetectorEntry> entries,
                   CandidateScorer* scorer = nullptr);

    // Findings sorted by start, without overlaps. Thread-safe.
    std::vector<Finding> detect(std::string_view text) const;

    std::span<const DetectorEntry> entries() const { return entries_; }

private:
    bool evaluate(std::string_view text, const RawMatch& match, Candidate& out) const;

    std::unique_ptr<PatternDatabase> database_;
    std::span<const DetectorEntry> entries_;
    RuleOnlyScorer ruleOnly_;
    CandidateScorer* scorer_;
};

// Picks the findings to report among overlapping candidates: provider formats before generic ones,
// verified checksums first, then score and length. Result sorted by start.
std::vector<Candidate> resolveOverlaps(std::vector<Candidate> candidates);

}  // namespace fl::detect
