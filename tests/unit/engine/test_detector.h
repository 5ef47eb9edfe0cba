#pragma once

#include "engine/detect/secret_detector.h"

#include <string>
#include <string_view>
#include <vector>

namespace fl::detect::testing {

// One detector per test binary: compiling the catalogue takes half a second.
const SecretDetector& sharedDetector();
// The catalogue compiled once per test binary, for detectors built around a test's own scorer.
std::shared_ptr<const PatternDatabase> sharedDatabase();
std::unique_ptr<SecretDetector> detectorWith(CandidateScorer& scorer);
// The same catalogue scored by the committed classifier (tools/model/models).
const SecretDetector& modelDetector();

struct Hit {
    std::string type;
    std::string label;
    std::string text;
};

std::vector<Hit> hits(std::string_view text);

}  // namespace fl::detect::testing
