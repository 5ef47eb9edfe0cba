#pragma once

// The detection library's entry point: text in, non-overlapping findings out.

#include "engine/detect/candidate_scorer.h"
#include "engine/detect/pattern_database.h"
#include "engine/detect/text_search.h"

#include <memory>
#include <optional>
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
    // The database may be shared by several detectors (one per scorer).
    SecretDetector(std::shared_ptr<const PatternDatabase> database, std::span<const DetectorEntry> entries,
                   CandidateScorer* scorer = nullptr);

    // Findings sorted by start, without overlaps. Thread-safe. A stage that fails (one match's
    // extraction, the scorer) is reported through the failure log and skipped; the others still count.
    std::vector<Finding> detect(std::string_view text) const;
    // The same, but nullopt once `stop` asks (checked between bounded units of work).
    std::optional<std::vector<Finding>> detect(std::string_view text, const StopSignal& stop) const;

    // Where stage failures go (default: a line on stderr). The message never holds the text.
    using FailureLog = void (*)(std::string_view stage, std::string_view what);
    void setFailureLog(FailureLog log) { failureLog_ = log; }

    std::span<const DetectorEntry> entries() const { return entries_; }
    // The same patterns (shared, not compiled again) with another scorer.
    std::unique_ptr<SecretDetector> withScorer(CandidateScorer* scorer) const;

private:
    bool evaluate(TextSearch& search, const RawMatch& match, Candidate& out) const;

    std::shared_ptr<const PatternDatabase> database_;
    std::span<const DetectorEntry> entries_;
    RuleOnlyScorer ruleOnly_;
    CandidateScorer* scorer_;
    FailureLog failureLog_;
};

// Picks the findings to report among overlapping candidates: provider formats before generic ones,
// verified checksums first, then score and length. Result sorted by start.
std::vector<Candidate> resolveOverlaps(std::vector<Candidate> candidates);

}  // namespace fl::detect
