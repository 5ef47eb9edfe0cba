#include "engine/detect/secret_detector.h"

#include "engine/detect/extractors.h"
#include "engine/detect/false_positive_filters.h"
#include "engine/detect/validators.h"
#include "engine/detect/value_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <cstdint>
#include <string>

namespace fl::detect {
namespace {

constexpr double CHECKSUM_VERIFIED_SCORE = 0.99;
constexpr double CHECKSUM_FAILED_PENALTY = 0.2;
constexpr double KEYWORD_BONUS = 0.15;
constexpr std::size_t KEYWORD_WINDOW = 80;
// Below the report threshold: a doubtful candidate is reported only if the scorer raises it.
constexpr double DOUBTFUL_RULE_SCORE = 0.2;

bool keywordNearby(std::string_view text, std::size_t start, std::string_view keywords) {
    const std::size_t from = start > KEYWORD_WINDOW ? start - KEYWORD_WINDOW : 0;
    const std::string_view window = text.substr(from, start - from);
    auto folded = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    while (!keywords.empty()) {
        const std::size_t bar = keywords.find('|');
        const std::string_view word = keywords.substr(0, bar);
        for (std::size_t i = 0; !word.empty() && i + word.size() <= window.size(); ++i) {
            std::size_t k = 0;
            while (k < word.size() && folded(window[i + k]) == word[k]) ++k;
            if (k == word.size()) return true;
        }
        if (bar == std::string_view::npos) break;
        keywords.remove_prefix(bar + 1);
    }
    return false;
}

bool isKeyBlock(Check check) {
    return check == Check::pemKey || check == Check::opensshKey || check == Check::pgpKey;
}

bool isBlockExtraction(Extract extract) { return extract == Extract::pemBlock || extract == Extract::puttyKey; }

// How many matches are evaluated between two looks at the stop signal.
constexpr std::size_t STOP_CHECK_INTERVAL = 256;

void logToStderr(std::string_view stage, std::string_view what) {
    std::string line = "detection: ";
    line += stage;
    line += " failed (";
    line += what;
    line += "); skipped\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

SecretDetector::SecretDetector(std::shared_ptr<const PatternDatabase> database, std::span<const DetectorEntry> entries,
                               CandidateScorer* scorer)
    : database_(std::move(database)), entries_(entries), scorer_(scorer ? scorer : &ruleOnly_), failureLog_(logToStderr) {}

std::unique_ptr<SecretDetector> SecretDetector::withScorer(CandidateScorer* scorer) const {
    auto other = std::make_unique<SecretDetector>(database_, entries_, scorer);
    other->failureLog_ = failureLog_;
    return other;
}

bool SecretDetector::evaluate(TextSearch& search, const RawMatch& match, Candidate& out) const {
    const std::string_view text = search.text();
    const DetectorEntry& entry = entries_[match.detector];
    auto where = extractSecret(entry, search, match.from, match.to);
    if (!where || where->end <= where->start) return false;
    std::string_view secret = text.substr(where->start, where->end - where->start);
    if (entry.check == Check::prosePassword && !where->quoted) {
        secret = trimProsePunctuation(secret);
        where->end = where->start + secret.size();
        if (secret.empty()) return false;
    }

    // Detectors that find a value by its key judge the key too.
    const bool keyed = entry.contextual && entry.extract == Extract::assignedValue;
    double score = entry.confidence;
    bool verified = false;
    // Soft doubts drop a candidate unless the scorer can decide it; hard ones always do.
    bool doubtful = false;
    auto judge = [&](Plausibility p) {
        if (p == Plausibility::doubtful && entry.contextual && scorer_->decidesDoubtful() &&
            mayDecideDoubtful(text, *where, entry)) {
            doubtful = true;
        }
        return p == Plausibility::plausible || (p == Plausibility::doubtful && doubtful);
    };
    auto checksum = [&](bool valid) {
        verified = valid;
        score = valid ? std::max(score, CHECKSUM_VERIFIED_SCORE) : score - CHECKSUM_FAILED_PENALTY;
    };
    switch (entry.check) {
        case Check::none: break;
        case Check::crc32Base62: checksum(hasValidCrc32Base62(secret)); break;
        case Check::crc32Hex: checksum(hasValidCrc32Hex(secret)); break;
        case Check::bech32: checksum(hasValidBech32(secret)); break;
        case Check::jwt: if (!isStructurallyValidJwt(secret)) return false; break;
        case Check::discordToken: if (!isPlausibleDiscordToken(secret)) return false; break;
        case Check::base64Key64: if (!isBase64Of64Bytes(secret)) return false; break;
        case Check::basicAuth: if (!isBasicCredential(secret)) return false; break;
        case Check::pypiMacaroon: if (!isPypiMacaroon(secret)) return false; break;
        case Check::pemKey: if (!isPlausibleKeyBlock(secret, KeyBlockKind::pem)) return false; break;
        case Check::opensshKey: if (!isPlausibleKeyBlock(secret, KeyBlockKind::openssh)) return false; break;
        case Check::pgpKey: if (!isPlausibleKeyBlock(secret, KeyBlockKind::pgp)) return false; break;
        case Check::password:
            if (keyed && !isPasswordKey(where->key)) return false;
            if (!judge(passwordPlausibility(secret, *where))) return false;
            break;
        case Check::prosePassword:
            if (!judge(prosePasswordPlausibility(secret))) return false;
            break;
        case Check::randomPhrase:
            if (secret.size() < 32) return false;
            break;
        case Check::secretValue: {
            if (keyed && !isSecretKey(where->key)) return false;
            const auto verdict = secretValueVerdict(secret, *where, lineAround(search, where->start));
            if (!judge(verdict.plausibility)) return false;
            score += verdict.adjustment;
            break;
        }
    }
    if (!isKeyBlock(entry.check)) {
        // A verified checksum was computed by whoever minted the token, so a run of letters in it is
        // no sign of a hand-written example.
        const bool placeholder = verified ? hasPlaceholderMarker(secret) : isDocumentationPlaceholder(secret);
        if (entry.check != Check::password && entry.check != Check::prosePassword && entry.check != Check::randomPhrase &&
            placeholder) {
            return false;
        }
        if (entry.minEntropy > 0 && shannonEntropy(secret) < entry.minEntropy && !judge(Plausibility::doubtful)) return false;
    }
    if (!entry.keywords.empty() && keywordNearby(text, where->start, entry.keywords)) score += KEYWORD_BONUS;
    if (doubtful) score = DOUBTFUL_RULE_SCORE;

    out = Candidate{&entry, where->start, where->end, std::min(score, 1.0), verified, doubtful};
    return true;
}

std::vector<Finding> SecretDetector::detect(std::string_view text) const {
    return *detect(text, NeverStop());
}

std::optional<std::vector<Finding>> SecretDetector::detect(std::string_view text, const StopSignal& stop) const {
    std::vector<RawMatch> matches;
    try {
        database_->scan(text, matches);
    } catch (const std::exception& e) {
        failureLog_("pattern scan", e.what());
        matches.clear();
    }
    if (stop.stopRequested()) return std::nullopt;
    // Matches come in order of their end; a key-block match that starts inside a block already
    // accepted for the same detector is part of it, and walking it again would cost the block's
    // length for every BEGIN line pasted into it.
    std::vector<std::size_t> blockEnd(entries_.size(), 0);
    std::vector<std::size_t> blockStart(entries_.size(), 0);
    TextSearch search(text);
    std::vector<Candidate> candidates;
    std::vector<Candidate> contextual;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (i % STOP_CHECK_INTERVAL == STOP_CHECK_INTERVAL - 1 && stop.stopRequested()) return std::nullopt;
        const RawMatch& match = matches[i];
        const DetectorEntry& entry = entries_[match.detector];
        const bool block = isBlockExtraction(entry.extract);
        if (block && match.from >= blockStart[match.detector] && match.from < blockEnd[match.detector]) continue;
        Candidate c;
        try {
            if (!evaluate(search, match, c)) continue;
        } catch (const std::exception& e) {
            failureLog_(entry.id, e.what());
            continue;
        }
        if (block) {
            blockStart[match.detector] = c.start;
            blockEnd[match.detector] = c.end;
        }
        (c.entry->contextual ? contextual : candidates).push_back(c);
    }
    // A dense text has a match every few bytes; they are not needed past this point.
    matches = {};
    if (!contextual.empty()) {
        std::vector<double> ruleScores;
        ruleScores.reserve(contextual.size());
        for (const Candidate& c : contextual) ruleScores.push_back(c.score);
        const std::span<Candidate> scored(contextual.data(), std::min(contextual.size(), scorerBudget(text.size())));
        try {
            scorer_->rescoreUntil(text, scored, stop);
        } catch (const std::exception& e) {
            // The rules' own verdict stands: doubtful candidates stay below the threshold.
            failureLog_("candidate scorer", e.what());
            for (std::size_t i = 0; i < contextual.size(); ++i) contextual[i].score = ruleScores[i];
        }
        if (stop.stopRequested()) return std::nullopt;
        candidates.reserve(candidates.size() + contextual.size());
        candidates.insert(candidates.end(), contextual.begin(), contextual.end());
        contextual = {};
    }
    std::erase_if(candidates, [](const Candidate& c) { return c.score < REPORT_THRESHOLD; });
    return resolveOverlaps(std::move(candidates));
}

namespace {

// Bytes of the text already held by an accepted span, one bit each: a dense text has hundreds of
// thousands of candidates, and a bit per byte costs an eighth of the text, where a tree of spans
// costs some hundred bytes per candidate and an allocation each.
class TakenBytes {
public:
    explicit TakenBytes(std::size_t size) : words_((size + 63) / 64, 0) {}
    bool anyIn(std::size_t from, std::size_t to) {
        return visit(from, to, [](std::uint64_t& word, std::uint64_t mask) { return (word & mask) != 0; });
    }
    void take(std::size_t from, std::size_t to) {
        visit(from, to, [](std::uint64_t& word, std::uint64_t mask) {
            word |= mask;
            return false;
        });
    }

private:
    // Calls `f` on each word of [from, to) with the mask of the bits inside; stops when it says so.
    template <typename F>
    bool visit(std::size_t from, std::size_t to, F f) {
        while (from < to) {
            const std::size_t word = from / 64;
            const std::size_t bit = from % 64;
            const std::size_t count = std::min<std::size_t>(64 - bit, to - from);
            const std::uint64_t mask = (count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1)) << bit;
            if (f(words_[word], mask)) return true;
            from += count;
        }
        return false;
    }
    std::vector<std::uint64_t> words_;
};

}  // namespace

std::vector<Candidate> resolveOverlaps(std::vector<Candidate> candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.entry->generic != b.entry->generic) return !a.entry->generic;
        if (a.checksumVerified != b.checksumVerified) return a.checksumVerified;
        if (a.score != b.score) return a.score > b.score;
        if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
        return a.start < b.start;
    });
    // In that order, a span is kept unless it overlaps one kept before it.
    std::size_t size = 0;
    for (const Candidate& c : candidates) size = std::max(size, c.end);
    TakenBytes taken(size);
    std::size_t kept = 0;
    for (const Candidate& c : candidates) {
        if (c.end <= c.start || taken.anyIn(c.start, c.end)) continue;
        taken.take(c.start, c.end);
        candidates[kept++] = c;
    }
    candidates.resize(kept);
    candidates.shrink_to_fit();
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
    return candidates;
}

}  // namespace fl::detect
