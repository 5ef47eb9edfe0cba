#include "test_detector.h"

#include "engine/detect/catalogue.h"
#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"

#include <stdexcept>

namespace fl::detect::testing {

const SecretDetector& sharedDetector() {
    static const std::unique_ptr<SecretDetector> detector = [] {
        std::string error;
        auto d = buildDetector(std::nullopt, nullptr, error);
        if (!d) throw std::runtime_error("catalogue does not compile: " + error);
        return d;
    }();
    return *detector;
}

std::shared_ptr<const PatternDatabase> sharedDatabase() {
    static const std::shared_ptr<const PatternDatabase> database = [] {
        std::string error;
        std::shared_ptr<const PatternDatabase> d = PatternDatabase::compile(detectorCatalogue(), error);
        if (!d) throw std::runtime_error("catalogue does not compile: " + error);
        return d;
    }();
    return database;
}

std::unique_ptr<SecretDetector> detectorWith(CandidateScorer& scorer) {
    return std::make_unique<SecretDetector>(sharedDatabase(), detectorCatalogue(), &scorer);
}

const SecretDetector& modelDetector() {
    static const auto scorer = [] {
        auto load = model::loadSecretModel(FL_MODELS_DIR);
        if (!load.scorer) throw std::runtime_error("committed model does not load: " + load.problem);
        return std::move(load.scorer);
    }();
    static const std::unique_ptr<SecretDetector> detector = [] {
        std::string error;
        auto d = buildDetector(std::nullopt, scorer.get(), error);
        if (!d) throw std::runtime_error("catalogue does not compile: " + error);
        return d;
    }();
    return *detector;
}

std::vector<Hit> hits(std::string_view text) {
    std::vector<Hit> out;
    for (const auto& f : sharedDetector().detect(text)) {
        out.push_back({std::string(f.entry->id), std::string(labelName(f.entry->label)),
                       std::string(text.substr(f.start, f.end - f.start))});
    }
    return out;
}

}  // namespace fl::detect::testing
