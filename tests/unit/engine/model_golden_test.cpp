// The committed classifier against the vectors saved when it was exported: our encoding must give
// the exporter's ids and our interpreter its logits.

#include "engine/model/candidate_encoder.h"
#include "engine/model/model_scorer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace fl::model {
namespace {

TEST(ModelGolden, encodingAndLogitsMatchTheExport) {
    std::ifstream in(FL_GOLDEN_FILE);
    ASSERT_TRUE(in) << FL_GOLDEN_FILE;
    const auto golden = nlohmann::json::parse(in);
    const auto& cases = golden.at("cases");
    ASSERT_GE(cases.size(), 24u);

    auto load = loadSecretModel(FL_MODELS_DIR);
    ASSERT_TRUE(load.scorer) << load.problem;

    std::vector<std::int64_t> rows;
    for (const auto& c : cases) {
        const std::string text = c.at("text");
        std::array<std::int64_t, ENCODED_ROW> row{};
        encodeCandidate(text, c.at("start"), c.at("end"), row);
        EXPECT_EQ(std::vector<std::int64_t>(row.begin(), row.end()), c.at("ids").get<std::vector<std::int64_t>>())
            << "encoding of \"" << text << "\" [" << c.at("start") << "," << c.at("end") << ")";
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // Run the golden rows as the engine does (one batch), then one by one: batching must not change
    // a candidate's logits.
    std::vector<float> batched;
    std::string error;
    ASSERT_TRUE(load.scorer->logits(rows, batched, error)) << error;
    double maxDiff = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto expected = cases[i].at("logits").get<std::vector<double>>();
        ASSERT_EQ(expected.size(), OUTPUT_CLASSES);
        std::vector<float> single;
        ASSERT_TRUE(load.scorer->logits(std::span(rows).subspan(i * ENCODED_ROW, ENCODED_ROW), single, error)) << error;
        for (std::size_t k = 0; k < OUTPUT_CLASSES; ++k) {
            maxDiff = std::max(maxDiff, std::abs(double(batched[i * OUTPUT_CLASSES + k]) - expected[k]));
            EXPECT_EQ(single[k], batched[i * OUTPUT_CLASSES + k]) << "case " << i;
        }
    }
    std::printf("golden: %zu cases, max absolute logit difference %.3g\n", cases.size(), maxDiff);
    EXPECT_LT(maxDiff, 1e-4);
}

}  // namespace
}  // namespace fl::model
