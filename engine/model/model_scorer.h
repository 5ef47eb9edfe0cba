#pragma once

// The model stage: contextual candidates of a request are encoded together, classified in one
// batch, and the classifier's probability that the value is a secret decides their score.

#include "engine/detect/candidate_scorer.h"
#include "engine/model/label_map.h"
#include "engine/model/onnx_model.h"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::model {

inline constexpr std::string_view MODEL_FILE = "secrets/onnx/model_fp32.onnx";
inline constexpr std::string_view LABEL_MAP_FILE = "secrets/onnx/label2id.json";
inline constexpr std::string_view MODELS_DIR_ENV = "FERROWLINE_MODELS_DIR";
inline constexpr std::size_t OUTPUT_CLASSES = 3;

// Probabilities of one candidate by label.
struct LabelProbabilities {
    float none = 0, apiKey = 0, password = 0;
    float secret() const { return apiKey + password; }
};

class ModelScorer final : public detect::CandidateScorer {
public:
    // The model must take [batch, ENCODED_ROW] ids and give [batch, OUTPUT_CLASSES] logits.
    static std::unique_ptr<ModelScorer> create(std::unique_ptr<OnnxModel> model, LabelMap labels, std::string& error);

    void rescore(std::string_view text, std::span<detect::Candidate> candidates) override;
    // Batch by batch; a batch not reached before `stop` asks keeps the rules' scores.
    void rescoreUntil(std::string_view text, std::span<detect::Candidate> candidates,
                      const detect::StopSignal& stop) override;
    bool decidesDoubtful() const override { return true; }

    // Raw logits for rows of ENCODED_ROW ids (rows.size() a multiple of it). Thread-safe.
    bool logits(std::span<const std::int64_t> rows, std::vector<float>& out, std::string& error) const;
    // Softmax of the logits of each candidate, in order; false if the model failed on the batch.
    bool classify(std::string_view text, std::span<const detect::Candidate> candidates,
                  std::vector<LabelProbabilities>& out) const;

private:
    ModelScorer(std::unique_ptr<OnnxModel> model, LabelMap labels) : model_(std::move(model)), labels_(labels) {}
    std::unique_ptr<OnnxModel> model_;
    LabelMap labels_;
};

// How the classifier's verdict combines with the rules' score (see engine/README.md for the
// corpus figures behind the thresholds).
double combinedScore(const detect::Candidate& candidate, const LabelProbabilities& p);

struct ModelLoad {
    std::unique_ptr<ModelScorer> scorer;  // null when absent or refused
    bool absent = false;                  // no model file: patterns alone, by design
    std::string problem;                  // why a present model was refused
};

// Loads <modelsDir>/secrets/onnx/{model_fp32.onnx,label2id.json}.
ModelLoad loadSecretModel(const std::filesystem::path& modelsDir);

// $FERROWLINE_MODELS_DIR when set, else <data directory>/Models.
std::optional<std::filesystem::path> modelsDirectory();

}  // namespace fl::model
