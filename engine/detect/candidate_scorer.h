#pragma once

// The seam where a model scores candidates that patterns and rules alone cannot decide
// (assignments, flags and sentences without a format of their own). Without a model, the
// rule-based score stands.

#include "engine/detect/detector_entry.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace fl::detect {

struct Candidate {
    const DetectorEntry* entry = nullptr;
    std::size_t start = 0;  // byte offsets of the secret in the text
    std::size_t end = 0;
    double score = 0.0;
    bool checksumVerified = false;
    // Rules found nothing wrong with the shape of the value but doubt it (a plain word, a short or
    // low-entropy value): only a scorer that decides doubtful candidates ever sees these.
    bool doubtful = false;
};

// Asked between units of work: a request whose client went away, or that used up its time, stops.
class StopSignal {
public:
    virtual ~StopSignal() = default;
    virtual bool stopRequested() const = 0;
};

class NeverStop final : public StopSignal {
public:
    bool stopRequested() const override { return false; }
};

class CandidateScorer {
public:
    virtual ~CandidateScorer() = default;
    // Adjusts `score` of the given candidates (all contextual) in place; `text` is the whole input.
    virtual void rescore(std::string_view text, std::span<Candidate> candidates) = 0;
    // The same, giving up between batches once `stop` asks; candidates not reached keep their score.
    virtual void rescoreUntil(std::string_view text, std::span<Candidate> candidates, const StopSignal&) {
        rescore(text, candidates);
    }
    // True when the scorer can tell doubtful candidates apart; otherwise the rules drop them.
    virtual bool decidesDoubtful() const { return false; }
};

class RuleOnlyScorer final : public CandidateScorer {
public:
    void rescore(std::string_view, std::span<Candidate>) override {}
};

}  // namespace fl::detect
