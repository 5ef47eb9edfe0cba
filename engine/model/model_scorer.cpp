/*
 * Wraps an ONNX classifier whose outputs are checked against the row encoding and the label map
 * when it is created. Candidates are encoded and run in chunks of 64 rows, and each row's logits
 * are turned into label probabilities by a softmax. The model's secret probability then replaces a
 * candidate's rule score only in the cases combinedScore allows. Loading reads the model and label
 * files from one directory, telling an absent model apart from a broken one.
 */
#include "engine/model/model_scorer.h"

#include "engine/model/candidate_encoder.h"
#include "runtime/data_directory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fl::model {
namespace {

// A doubtful candidate (one the rules alone would drop) is reported only when the model's secret
// probability reaches CONFIRM_DOUBTFUL; a plausible one is dropped only when it is below
// OVERRULE_PLAUSIBLE. Both were chosen on the corpus (figures in engine/README.md).
constexpr double CONFIRM_DOUBTFUL = 0.6;
constexpr double OVERRULE_PLAUSIBLE = 0.05;
// Requests with many candidates run in chunks, which keeps every tensor small.
constexpr std::size_t MAX_BATCH = 64;

}  // namespace

// Only the batch dimension may vary; the row width and class count must match the encoder and the
// label map exactly, or nullptr is returned with `error` set.
std::unique_ptr<ModelScorer> ModelScorer::create(std::unique_ptr<OnnxModel> model, LabelMap labels, std::string& error) {
    const auto& in = model->inputShape();
    const auto& out = model->outputShape();
    if (in.size() != 2 || in[1] != static_cast<std::int64_t>(ENCODED_ROW)) {
        error = "model input " + shapeText(in) + " is not [batch," + std::to_string(ENCODED_ROW) + "]";
        return nullptr;
    }
    if (out.size() != 2 || out[1] != static_cast<std::int64_t>(OUTPUT_CLASSES)) {
        error = "model output " + shapeText(out) + " is not [batch," + std::to_string(OUTPUT_CLASSES) + "]";
        return nullptr;
    }
    // A fixed batch would make every request with another candidate count fail.
    if (in[0] != -1 || out[0] != -1) {
        error = "model batch dimension is not dynamic";
        return nullptr;
    }
    return std::unique_ptr<ModelScorer>(new ModelScorer(std::move(model), labels));
}

// `rows` is a flat run of encoded rows; the logits of every row are appended in order,
// OUTPUT_CLASSES per row. On failure `out` keeps the logits of the chunks already run.
bool ModelScorer::logits(std::span<const std::int64_t> rows, std::vector<float>& out, std::string& error) const {
    out.clear();
    const std::size_t count = rows.size() / ENCODED_ROW;
    if (count * ENCODED_ROW != rows.size()) {
        error = "rows are not a multiple of the row length";
        return false;
    }
    for (std::size_t first = 0; first < count; first += MAX_BATCH) {
        const std::size_t n = std::min(MAX_BATCH, count - first);
        Tensor input;
        input.type = ElementType::int64;
        input.shape = {static_cast<std::int64_t>(n), static_cast<std::int64_t>(ENCODED_ROW)};
        input.ints.assign(rows.begin() + static_cast<std::ptrdiff_t>(first * ENCODED_ROW),
                          rows.begin() + static_cast<std::ptrdiff_t>((first + n) * ENCODED_ROW));
        Tensor output;
        if (!model_->run(input, output, error)) return false;
        // A model that returns fewer or more floats than n rows times OUTPUT_CLASSES would shift
        // every later row's logits, so it fails the whole call.
        if (output.floats.size() != n * OUTPUT_CLASSES) {
            error = "model output has an unexpected size";
            return false;
        }
        out.insert(out.end(), output.floats.begin(), output.floats.end());
    }
    return true;
}

// `out` is sized before any run, so on failure it holds only partly filled probabilities, which
// rescore ignores.
bool ModelScorer::classify(std::string_view text, std::span<const detect::Candidate> candidates,
                           std::vector<LabelProbabilities>& out) const {
    out.resize(candidates.size());
    // Encoded chunk by chunk, so a request with thousands of candidates never holds all their rows.
    std::vector<std::int64_t> rows;
    std::vector<float> raw;
    std::string error;
    for (std::size_t first = 0; first < candidates.size(); first += MAX_BATCH) {
        const std::size_t n = std::min(MAX_BATCH, candidates.size() - first);
        rows.resize(n * ENCODED_ROW);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& c = candidates[first + i];
            encodeCandidate(text, c.start, c.end, std::span<std::int64_t, ENCODED_ROW>(rows.data() + i * ENCODED_ROW, ENCODED_ROW));
        }
        // logits clears `raw`, so within each chunk row i's logits start at i times
        // OUTPUT_CLASSES.
        if (!logits(rows, raw, error)) return false;
        for (std::size_t i = 0; i < n; ++i) {
            const float* z = raw.data() + i * OUTPUT_CLASSES;
            // Subtracting the largest logit keeps exp from overflowing without changing the
            // result: logits 2, 1, 0 give e = 1, 0.368, 0.135, sum 1.503, probabilities 0.665,
            // 0.245, 0.090.
            const float top = *std::max_element(z, z + OUTPUT_CLASSES);
            float e[OUTPUT_CLASSES];
            float sum = 0;
            for (std::size_t k = 0; k < OUTPUT_CLASSES; ++k) sum += e[k] = std::exp(z[k] - top);
            // Fields are filled through the label map's indices, so the model's output order does
            // not matter.
            out[first + i] = {e[labels_.none] / sum, e[labels_.apiKey] / sum, e[labels_.password] / sum};
        }
    }
    return true;
}

// A doubtful candidate takes the model's probability only when it confirms: 0.7 replaces the
// score, 0.5 keeps the rule score. A plausible one takes it only when it is below 0.05, for
// example 0.03, which then sinks the candidate.
double combinedScore(const detect::Candidate& candidate, const LabelProbabilities& p) {
    const double secret = p.secret();
    if (candidate.doubtful) return secret >= CONFIRM_DOUBTFUL ? secret : candidate.score;
    return secret < OVERRULE_PLAUSIBLE ? secret : candidate.score;
}

void ModelScorer::rescore(std::string_view text, std::span<detect::Candidate> candidates) {
    std::vector<LabelProbabilities> probabilities;
    // Should the model fail at run time, the rules' scores stand (doubtful candidates stay below
    // the threshold, as without a model).
    if (candidates.empty() || !classify(text, candidates, probabilities)) return;
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].score = combinedScore(candidates[i], probabilities[i]);
}

// The stop signal is checked between chunks of 64, so after a stop the chunks already run keep
// their new scores and later candidates keep the rules' scores.
void ModelScorer::rescoreUntil(std::string_view text, std::span<detect::Candidate> candidates,
                               const detect::StopSignal& stop) {
    for (std::size_t first = 0; first < candidates.size(); first += MAX_BATCH) {
        if (stop.stopRequested()) return;
        rescore(text, candidates.subspan(first, std::min(MAX_BATCH, candidates.size() - first)));
    }
}

ModelLoad loadSecretModel(const std::filesystem::path& modelsDir) {
    ModelLoad result;
    const auto modelPath = modelsDir / MODEL_FILE;
    const auto labelPath = modelsDir / LABEL_MAP_FILE;
    std::error_code ec;
    // The model counts as absent only when both files are missing; if either one exists, loading
    // goes on and a missing partner is reported as a problem.
    if (!std::filesystem::exists(modelPath, ec) && !std::filesystem::exists(labelPath, ec)) {
        result.absent = true;
        return result;
    }
    std::string error;
    auto model = OnnxModel::load(modelPath, error);
    if (!model) {
        result.problem = std::string(MODEL_FILE) + ": " + error;
        return result;
    }
    std::ifstream in(labelPath, std::ios::binary);
    std::stringstream json;
    json << in.rdbuf();
    // A label file that cannot be opened leaves the stream failed, which is reported here instead
    // of being parsed as empty text.
    if (!in) {
        result.problem = std::string(LABEL_MAP_FILE) + ": cannot read the label map";
        return result;
    }
    auto labels = parseLabelMap(json.str(), OUTPUT_CLASSES, error);
    if (!labels) {
        result.problem = std::string(LABEL_MAP_FILE) + ": " + error;
        return result;
    }
    result.scorer = ModelScorer::create(std::move(model), *labels, error);
    if (!result.scorer) result.problem = std::string(MODEL_FILE) + ": " + error;
    return result;
}

// A non-empty environment variable takes precedence; otherwise the "Models" folder under the data
// directory is used, and nullopt is returned when neither is known.
std::optional<std::filesystem::path> modelsDirectory() {
    if (const char* dir = std::getenv(std::string(MODELS_DIR_ENV).c_str()); dir && *dir) return std::filesystem::path(dir);
    auto data = resolveDataDirectory();
    if (!data) return std::nullopt;
    return *data / "Models";
}

}  // namespace fl::model
