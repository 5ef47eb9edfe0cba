// The classifier's cost in process: loading, the interpreter alone (batch 1 and 8), and what it
// adds to a 1 KB detection with and without contextual candidates.

#include "bench_text.h"
#include "engine/detect/detector_factory.h"
#include "engine/model/candidate_encoder.h"
#include "engine/model/model_scorer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
    double p50, p99;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

template <typename F>
Stats time(int count, F&& f) {
    std::vector<double> samples;
    for (int i = 0; i < count + count / 10; ++i) {
        const auto start = Clock::now();
        f();
        if (i >= count / 10) samples.push_back(micros(Clock::now() - start));  // the first tenth warms up
    }
    return stats(std::move(samples));
}

// Counts the candidates that reach the model.
class CountingScorer final : public fl::detect::CandidateScorer {
public:
    explicit CountingScorer(fl::detect::CandidateScorer& inner) : inner_(inner) {}
    void rescore(std::string_view text, std::span<fl::detect::Candidate> candidates) override {
        seen += candidates.size();
        inner_.rescore(text, candidates);
    }
    bool decidesDoubtful() const override { return inner_.decidesDoubtful(); }
    std::size_t seen = 0;

private:
    fl::detect::CandidateScorer& inner_;
};

}  // namespace

int main() {
    std::vector<double> loads;
    std::unique_ptr<fl::model::ModelScorer> scorer;
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        auto load = fl::model::loadSecretModel(FL_MODELS_DIR);
        loads.push_back(micros(Clock::now() - start) / 1000);
        if (!load.scorer) {
            std::fprintf(stderr, "model does not load: %s\n", load.problem.c_str());
            return 1;
        }
        scorer = std::move(load.scorer);
    }
    std::printf("  model load (parse, checks, trial run)  median %.2f ms of 21\n", stats(loads).p50);

    const std::string chat = fl::bench::contextualChat1k();
    std::vector<std::int64_t> rows(8 * fl::model::ENCODED_ROW);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::size_t at = 100 + i * 90;
        fl::model::encodeCandidate(chat, at, at + 12, std::span<std::int64_t, fl::model::ENCODED_ROW>(rows.data() + i * fl::model::ENCODED_ROW, fl::model::ENCODED_ROW));
    }
    std::vector<float> logits;
    std::string error;
    for (std::size_t batch : {std::size_t{1}, std::size_t{8}}) {
        const auto s = time(3000, [&] { scorer->logits(std::span(rows).first(batch * fl::model::ENCODED_ROW), logits, error); });
        std::printf("  interpreter, batch %zu                  p50 %7.1f us, p99 %7.1f us  (%.1f us per candidate at p50)\n",
                    batch, s.p50, s.p99, s.p50 / double(batch));
    }

    std::string buildError;
    auto rulesOnly = fl::detect::buildDetector(std::nullopt, nullptr, buildError);
    CountingScorer counting(*scorer);
    auto withModel = fl::detect::buildDetector(std::nullopt, &counting, buildError);
    if (!rulesOnly || !withModel) {
        std::fprintf(stderr, "catalogue does not compile: %s\n", buildError.c_str());
        return 1;
    }
    const std::string benign = fl::bench::benignText(1024);
    const std::string dense = fl::bench::secretDenseText(64 * 1024);
    for (const auto& [label, sample] : {std::pair<const char*, const std::string*>{"chat 1 KB, contextual candidates", &chat},
                                        {"benign 1 KB, none", &benign},
                                        {"secret-dense 64 KB", &dense}}) {
        const char* name = label;
        const std::string* text = sample;  // lambdas cannot capture structured bindings here
        counting.seen = 0;
        const std::size_t withFindings = withModel->detect(*text).size();
        const std::size_t candidates = counting.seen;
        const std::size_t rulesFindings = rulesOnly->detect(*text).size();
        const int runs = text->size() > 4096 ? 200 : 5000;
        const auto r = time(runs, [&] { rulesOnly->detect(*text); });
        const auto m = time(runs, [&] { withModel->detect(*text); });
        std::printf("  %-33s patterns p50 %6.1f us p99 %6.1f us | model p50 %6.1f us p99 %6.1f us | added p50 %6.1f us"
                    " (%zu candidates to the model; findings %zu -> %zu)\n",
                    name, r.p50, r.p99, m.p50, m.p99, m.p50 - r.p50, candidates, rulesFindings, withFindings);
    }
    return 0;
}
