// The model stage around the interpreter: label maps, the contract's shapes, loading from a models
// folder, and how the classifier's probability combines with the rules' verdict.

#include "engine/detect/catalogue.h"
#include "engine/model/model_scorer.h"

#include "onnx_test_graph.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fl::model {
namespace {

namespace fs = std::filesystem;

TEST(LabelMap, readsIndicesFromTheFileAndRefusesIncompleteOrClashingMaps) {
    std::string error;
    const auto swapped = parseLabelMap(R"({"PASSWORD": 0, "O": 2, "API_KEY": 1})", 3, error);
    ASSERT_TRUE(swapped) << error;
    EXPECT_EQ(swapped->none, 2u);
    EXPECT_EQ(swapped->apiKey, 1u);
    EXPECT_EQ(swapped->password, 0u);

    for (const char* bad : {R"({"O": 0, "API_KEY": 1})", R"({"O": 0, "API_KEY": 1, "PASSWORD": 1})",
                            R"({"O": 0, "API_KEY": 1, "PASSWORD": 3})", R"({"O": 0, "API_KEY": 1, "PASSWORD": -1})",
                            R"({"O": 0, "API_KEY": 1, "PASSWORD": "2"})", R"({"O": 0, "API_KEY": 1, "PASSWORD": 2, "PIN": 3})",
                            R"(["O", "API_KEY", "PASSWORD"])", R"({"O": 0, "API_KEY": 1, "PASSWORD": 2)", ""}) {
        EXPECT_FALSE(parseLabelMap(bad, 3, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

class ModelsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("model_scorer_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "secrets/onnx");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(std::string_view name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    static std::string committed(std::string_view name) {
        std::ifstream in(fs::path(FL_MODELS_DIR) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
};

TEST_F(ModelsFolder, anEmptyFolderMeansNoModelAndAHalfInstalledOneIsAProblem) {
    auto none = loadSecretModel(dir_);
    EXPECT_TRUE(none.absent);
    EXPECT_FALSE(none.scorer);

    write(MODEL_FILE, committed(MODEL_FILE));
    auto noLabels = loadSecretModel(dir_);
    EXPECT_FALSE(noLabels.absent);
    EXPECT_FALSE(noLabels.scorer);
    EXPECT_NE(noLabels.problem.find("label2id.json"), std::string::npos) << noLabels.problem;

    write(LABEL_MAP_FILE, committed(LABEL_MAP_FILE));
    auto both = loadSecretModel(dir_);
    EXPECT_TRUE(both.scorer) << both.problem;
}

TEST_F(ModelsFolder, refusesAModelWhoseShapesAreNotTheContract) {
    using testing::BATCH;
    // A valid ONNX model, but for rows of 4 ids and 2 classes.
    testing::OnnxTestGraph g;
    g.input("chars", onnx::TensorProto::INT64, {BATCH, 4}).output("logits", onnx::TensorProto::FLOAT, {BATCH, 4, 2});
    g.floats("emb", {8, 2}, std::vector<float>(16, 0.5f));
    g.node("Gather", {"emb", "chars"}, "logits");
    write(MODEL_FILE, g.bytes());
    write(LABEL_MAP_FILE, committed(LABEL_MAP_FILE));
    auto load = loadSecretModel(dir_);
    EXPECT_FALSE(load.scorer);
    EXPECT_NE(load.problem.find("model input [-1,4] is not [batch,96]"), std::string::npos) << load.problem;
}

TEST_F(ModelsFolder, probabilitiesFollowTheLabelMapOfTheFile) {
    write(MODEL_FILE, committed(MODEL_FILE));
    write(LABEL_MAP_FILE, R"({"O": 0, "API_KEY": 1, "PASSWORD": 2})");
    auto ordered = loadSecretModel(dir_);
    write(LABEL_MAP_FILE, R"({"O": 2, "API_KEY": 0, "PASSWORD": 1})");
    auto rotated = loadSecretModel(dir_);
    ASSERT_TRUE(ordered.scorer && rotated.scorer);

    const std::string text = "the db password is Vx9#mQ2!pLr7 for now";
    const detect::Candidate candidate{&detect::detectorCatalogue()[0], 19, 31, 0.7, false, false};
    std::vector<LabelProbabilities> a, b;
    ASSERT_TRUE(ordered.scorer->classify(text, std::span(&candidate, 1), a));
    ASSERT_TRUE(rotated.scorer->classify(text, std::span(&candidate, 1), b));
    EXPECT_NEAR(a[0].none + a[0].apiKey + a[0].password, 1.0f, 1e-5);
    EXPECT_FLOAT_EQ(b[0].apiKey, a[0].none);
    EXPECT_FLOAT_EQ(b[0].password, a[0].apiKey);
    EXPECT_FLOAT_EQ(b[0].none, a[0].password);
}

TEST_F(ModelsFolder, manyCandidatesAreClassifiedInChunksLikeOneByOne) {
    write(MODEL_FILE, committed(MODEL_FILE));
    write(LABEL_MAP_FILE, committed(LABEL_MAP_FILE));
    auto load = loadSecretModel(dir_);
    ASSERT_TRUE(load.scorer) << load.problem;
    std::string text;
    std::vector<detect::Candidate> candidates;
    for (int i = 0; i < 150; ++i) {  // more than two chunks
        text += "line " + std::to_string(i) + ": the password is ";
        const std::size_t start = text.size();
        text += (i % 3 == 0 ? "Vx9#mQ2!pLr" : i % 3 == 1 ? "marigold" : "incorrect") + std::to_string(i);
        candidates.push_back({&detect::detectorCatalogue()[0], start, text.size(), 0.7, false, false});
        text += "\n";
    }
    std::vector<LabelProbabilities> all;
    ASSERT_TRUE(load.scorer->classify(text, candidates, all));
    ASSERT_EQ(all.size(), candidates.size());
    for (std::size_t i = 0; i < candidates.size(); i += 7) {
        std::vector<LabelProbabilities> one;
        ASSERT_TRUE(load.scorer->classify(text, std::span(candidates).subspan(i, 1), one));
        EXPECT_FLOAT_EQ(one[0].none, all[i].none) << i;
        EXPECT_FLOAT_EQ(one[0].password, all[i].password) << i;
    }
}

TEST(CombinedScore, doubtfulCandidatesNeedTheModelsConfirmationAndPlausibleOnesOnlyFallToACertainNo) {
    const auto& catalogue = detect::detectorCatalogue();
    const detect::DetectorEntry* secret = nullptr;
    const detect::DetectorEntry* password = nullptr;
    for (const auto& e : catalogue) {
        if (e.id == "secret_assignment") secret = &e;
        if (e.id == "password_in_prose") password = &e;
    }
    ASSERT_TRUE(secret && password);
    struct Case {
        const detect::DetectorEntry* entry;
        bool doubtful;
        double rule;
        LabelProbabilities p;
        bool reported;
    };
    const Case cases[] = {
        {secret, true, 0.2, {0.02f, 0.97f, 0.01f}, true},
        {secret, true, 0.2, {0.45f, 0.55f, 0.0f}, false},     // a coin toss does not overturn a doubt
        {password, true, 0.2, {0.3f, 0.0f, 0.7f}, true},
        {password, true, 0.2, {0.5f, 0.1f, 0.4f}, false},
        {password, true, 0.2, {0.2f, 0.5f, 0.3f}, true},      // any secret label counts
        {password, false, 0.7, {0.6f, 0.0f, 0.4f}, true},     // the rules' verdict stands...
        {password, false, 0.7, {0.99f, 0.0f, 0.01f}, false}, // ...unless the model is all but certain
    };
    for (const auto& c : cases) {
        const detect::Candidate candidate{c.entry, 0, 8, c.rule, false, c.doubtful};
        const double score = combinedScore(candidate, c.p);
        EXPECT_EQ(score >= 0.5, c.reported) << c.entry->id << " doubtful " << c.doubtful << " p(O) " << c.p.none << " -> " << score;
    }
}

}  // namespace
}  // namespace fl::model
