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

// The scorer (the model) sees at most this many candidates of one text, the first in text order: a
// base for ordinary messages plus a share per KiB. The others keep the rules' verdict, so a text made
// of nothing but candidates costs the model a bounded, linear share of its time.
inline constexpr std::size_t SCORER_BASE_CANDIDATES = 256;
inline constexpr std::size_t SCORER_CANDIDATES_PER_KIB = 1;
inline constexpr std::size_t scorerBudget(std::size_t textBytes) {
    return SCORER_BASE_CANDIDATES + SCORER_CANDIDATES_PER_KIB * (textBytes >> 10);
}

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
