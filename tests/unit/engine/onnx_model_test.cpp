// Loading models: a small classifier built here runs like its reference, and everything the
// interpreter does not understand is refused at load with a message that names it.

#include "engine/model/onnx_model.h"

#include "onnx_test_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace fl::model {
namespace {

using testing::BATCH;
using testing::OnnxTestGraph;
constexpr int FLOAT = onnx::TensorProto::FLOAT;
constexpr int INT64 = onnx::TensorProto::INT64;

// The shape of the engine's classifier in miniature: ids [B,4] -> embedding 2 -> conv 3 filters
// (kernel 3, padding 1) -> relu -> max over time -> linear 2.
const std::vector<float> EMBEDDING = {0, 0, 0.5f, -1, 1, 2, -0.5f, 0.25f, 2, -2, 1.5f, 0.5f};  // [6,2]
const std::vector<float> CONV_W = {0.1f, -0.2f, 0.3f, 0.4f, 0.5f, -0.6f, -0.7f, 0.8f, 0.9f, 1.0f, -1.1f, 1.2f,
                                   0.2f, 0.2f, -0.3f, 0.1f, -0.4f, 0.6f};  // [3,2,3]
const std::vector<float> CONV_B = {0.05f, -0.1f, 0.2f};
const std::vector<float> DENSE_W = {1, -1, 0.5f, -0.5f, 2, 0.25f};  // [2,3], used with transB
const std::vector<float> DENSE_B = {0.1f, -0.2f};

OnnxTestGraph classifier() {
    OnnxTestGraph g;
    g.input("ids", INT64, {BATCH, 4}).output("logits", FLOAT, {BATCH, 2});
    g.floats("emb", {6, 2}, EMBEDDING).floats("cw", {3, 2, 3}, CONV_W, true).floats("cb", {3}, CONV_B);
    g.floats("dw", {2, 3}, DENSE_W).floats("db", {2}, DENSE_B);
    g.node("Gather", {"emb", "ids"}, "e");
    OnnxTestGraph::attr(g.node("Transpose", {"e"}, "t"), "perm", std::vector<std::int64_t>{0, 2, 1});
    auto& conv = g.node("Conv", {"t", "cw", "cb"}, "c");
    OnnxTestGraph::attr(conv, "kernel_shape", std::vector<std::int64_t>{3});
    OnnxTestGraph::attr(conv, "pads", std::vector<std::int64_t>{1, 1});
    OnnxTestGraph::attr(conv, "strides", std::vector<std::int64_t>{1});
    OnnxTestGraph::attr(conv, "dilations", std::vector<std::int64_t>{1});
    OnnxTestGraph::attr(conv, "group", std::int64_t{1});
    g.node("Relu", {"c"}, "r");
    auto& pool = g.node("ReduceMax", {"r"}, "p");
    OnnxTestGraph::attr(pool, "axes", std::vector<std::int64_t>{2});
    OnnxTestGraph::attr(pool, "keepdims", std::int64_t{0});
    auto& dense = g.node("Gemm", {"p", "dw", "db"}, "logits");
    OnnxTestGraph::attr(dense, "transB", std::int64_t{1});
    OnnxTestGraph::attr(dense, "alpha", 1.0f);
    return g;
}

std::vector<float> reference(const std::vector<std::int64_t>& ids) {
    std::vector<float> out;
    for (std::size_t row = 0; row < ids.size() / 4; ++row) {
        float pooled[3];
        for (int m = 0; m < 3; ++m) {
            pooled[m] = -1e30f;
            for (int t = 0; t < 4; ++t) {
                float v = CONV_B[std::size_t(m)];
                for (int c = 0; c < 2; ++c)
                    for (int k = 0; k < 3; ++k) {
                        const int at = t + k - 1;
                        if (at < 0 || at >= 4) continue;
                        v += CONV_W[std::size_t((m * 2 + c) * 3 + k)] * EMBEDDING[std::size_t(ids[row * 4 + std::size_t(at)] * 2 + c)];
                    }
                pooled[m] = std::max(pooled[m], std::max(v, 0.0f));
            }
        }
        for (int j = 0; j < 2; ++j) {
            float v = DENSE_B[std::size_t(j)];
            for (int m = 0; m < 3; ++m) v += DENSE_W[std::size_t(j * 3 + m)] * pooled[m];
            out.push_back(v);
        }
    }
    return out;
}

Tensor idsTensor(std::vector<std::int64_t> ids) {
    const auto rows = static_cast<std::int64_t>(ids.size() / 4);
    return Tensor{ElementType::int64, {rows, 4}, {}, std::move(ids)};
}

TEST(OnnxModel, runsASmallClassifierLikeItsReferenceForAnyBatch) {
    std::string error;
    auto model = OnnxModel::parse(classifier().bytes(), error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->inputName(), "ids");
    EXPECT_EQ(model->outputName(), "logits");
    EXPECT_EQ(model->inputShape(), (std::vector<std::int64_t>{-1, 4}));
    for (const std::vector<std::int64_t>& ids : {std::vector<std::int64_t>{1, 2, 3, 4},
                                                  std::vector<std::int64_t>{5, 0, 0, 0, 3, 3, 1, 2, 0, 0, 0, 0}}) {
        Tensor out;
        ASSERT_TRUE(model->run(idsTensor(ids), out, error)) << error;
        EXPECT_EQ(out.shape, (std::vector<std::int64_t>{std::int64_t(ids.size() / 4), 2}));
        const auto expected = reference(ids);
        ASSERT_EQ(out.floats.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.floats[i], expected[i], 1e-5) << i;
    }
}

TEST(OnnxModel, refusesInputsThatDoNotFitAtRunTime) {
    std::string error;
    auto model = OnnxModel::parse(classifier().bytes(), error);
    ASSERT_TRUE(model) << error;
    Tensor out;
    EXPECT_FALSE(model->run(idsTensor({1, 2, 6, 0}), out, error));
    EXPECT_NE(error.find("Gather index 6 is out of range"), std::string::npos) << error;
    EXPECT_FALSE(model->run(Tensor{ElementType::int64, {1, 5}, {}, {1, 2, 3, 4, 5}}, out, error)) << "row too long";
    EXPECT_FALSE(model->run(Tensor{ElementType::int64, {2, 4}, {}, {1, 2, 3, 4}}, out, error)) << "data shorter than shape";
    EXPECT_FALSE(model->run(Tensor{ElementType::float32, {1, 4}, {1, 2, 3, 4}, {}}, out, error)) << "float ids";
}

struct Refusal {
    const char* what;
    std::function<void(OnnxTestGraph&)> change;
    const char* message;
};

TEST(OnnxModel, refusesWhatItDoesNotUnderstandAndSaysWhat) {
    auto replaceOp = [](const char* op) {
        return [op](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(3)->set_op_type(op); };
    };
    const Refusal cases[] = {
        {"operator outside the allow-list", replaceOp("Loop"), "operator 'Loop' is not allowed"},
        {"operator with a look-alike name", replaceOp("relu"), "operator 'relu' is not allowed"},
        {"opset 12", [](OnnxTestGraph& g) { g.proto().mutable_opset_import(0)->set_version(12); }, "operator set version 12 is not supported"},
        {"opset 14", [](OnnxTestGraph& g) { g.proto().mutable_opset_import(0)->set_version(14); }, "operator set version 14 is not supported"},
        {"another operator domain", [](OnnxTestGraph& g) {
             auto* set = g.proto().add_opset_import();
             set->set_domain("com.microsoft");
             set->set_version(1);
         }, "operator set domain 'com.microsoft' is not allowed"},
        {"node in a custom domain", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(3)->set_domain("custom"); }, "operator domain 'custom' is not allowed"},
        {"initializer with fewer values than its dimensions", [](OnnxTestGraph& g) {
             g.proto().mutable_graph()->mutable_initializer(0)->mutable_float_data()->RemoveLast();
         }, "initializer 'emb' holds data of a different size than its dimensions [6,2]"},
        {"raw initializer with more bytes than its dimensions", [](OnnxTestGraph& g) {
             g.proto().mutable_graph()->mutable_initializer(1)->mutable_raw_data()->append("1234");
         }, "initializer 'cw' holds data of a different size"},
        {"initializer with a negative dimension", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_initializer(2)->set_dims(0, -3); }, "initializer 'cb' has invalid or too large dimensions"},
        {"initializer with huge dimensions", [](OnnxTestGraph& g) {
             auto* t = g.proto().mutable_graph()->mutable_initializer(2);
             t->set_dims(0, std::int64_t{1} << 31);
             t->add_dims(std::int64_t{1} << 31);
         }, "has invalid or too large dimensions"},
        {"external data", [](OnnxTestGraph& g) {
             g.proto().mutable_graph()->mutable_initializer(0)->set_data_location(onnx::TensorProto::EXTERNAL);
         }, "initializer 'emb' uses external data"},
        {"weights that are not finite", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_initializer(4)->set_float_data(0, NAN); }, "not finite"},
        {"value used before it is computed", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(2)->set_input(0, "r"); }, "uses 'r', which is not defined before it"},
        {"missing graph input", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_input()->Clear(); }, "model declares no input"},
        {"float input", [](OnnxTestGraph& g) {
             g.proto().mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(FLOAT);
         }, "input 'ids' must be an int64 tensor"},
        {"output nobody computes", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_output(0)->set_name("nothing"); }, "output 'nothing' is not computed by any node"},
        {"declared output shape the graph does not produce", [](OnnxTestGraph& g) {
             g.proto().mutable_graph()->mutable_output(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(1)->set_dim_value(5);
         }, "not the declared [-1,5]"},
        {"conv with groups", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(2)->mutable_attribute(4)->set_i(2); }, "attribute 'group' of Conv node"},
        {"negative padding", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(2)->mutable_attribute(1)->set_ints(0, -1); }, "attribute 'pads' of Conv node"},
        {"unknown attribute", [](OnnxTestGraph& g) { OnnxTestGraph::attr(*g.proto().mutable_graph()->mutable_node(3), "alpha", 0.1f); }, "attribute 'alpha' of Relu node"},
        {"shapes that do not fit together", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(5)->clear_attribute(); }, "model does not run on its declared input: Gemm inner dimensions differ"},
        {"value defined twice", [](OnnxTestGraph& g) { g.proto().mutable_graph()->mutable_node(3)->set_output(0, "e"); }, "value 'e' is defined twice"},
        {"IR version far in the future", [](OnnxTestGraph& g) { g.proto().set_ir_version(99); }, "IR version 99 is not supported"},
    };
    for (const auto& c : cases) {
        OnnxTestGraph g = classifier();
        c.change(g);
        std::string error;
        EXPECT_FALSE(OnnxModel::parse(g.bytes(), error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// A valid file can still ask for absurd work: large convolutions on constants. What the output does
// not need is never run (here a node that would fail if it ran), and a run that would cross the work
// bound per input row stops before the node that crosses it, so loading such a file ends at once.
TEST(OnnxModel, runsOnlyWhatTheOutputNeedsAndBoundsTheWorkOfARun) {
    auto withConstantConv = [](const std::string& output, std::int64_t channels) {
        OnnxTestGraph g = classifier();
        g.floats("big", {1, 64, 4096}, std::vector<float>(64 * 4096, 0.5f), true);
        g.floats("bigw", {64, channels, 64}, std::vector<float>(static_cast<std::size_t>(64 * channels * 64), 0.25f), true);
        g.node("Conv", {"big", "bigw"}, "h");
        g.proto().mutable_graph()->mutable_output(0)->set_name(output);
        return g.bytes();
    };
    std::string error;
    // Weights of 32 channels on a 64-channel input: running the dead node would fail.
    EXPECT_NE(OnnxModel::parse(withConstantConv("logits", 32), error), nullptr) << error;

    error.clear();
    EXPECT_EQ(OnnxModel::parse(withConstantConv("h", 64), error), nullptr);
    EXPECT_NE(error.find("operations per input row"), std::string::npos) << error;
    EXPECT_NE(error.find("Conv node"), std::string::npos) << error;
}

TEST(OnnxModel, refusesFilesThatAreNotWholeModels) {
    const std::string whole = classifier().bytes();
    std::mt19937 random(7);
    std::string noise(whole.size(), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"cut in the middle", whole.substr(0, whole.size() / 2)},
        {"cut one byte short", whole.substr(0, whole.size() - 1)},
        {"random bytes", noise},
        {"a text file", "{\"O\": 0, \"API_KEY\": 1}\n"},
    };
    for (const auto& [what, bytes] : cases) {
        std::string error;
        EXPECT_FALSE(OnnxModel::parse(bytes, error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
    std::string error;
    EXPECT_FALSE(OnnxModel::parse(whole.substr(0, whole.size() / 2), error));
    EXPECT_EQ(error, "model file truncated or not an ONNX model");
}

// Whatever bytes a damaged file holds, loading either refuses it or yields a model that runs within
// its checks. Run under the sanitizers, this is where an out-of-bounds read would show.
TEST(OnnxModel, survivesDamagedCopiesOfTheCommittedModel) {
    std::ifstream in(std::string(FL_MODELS_DIR) + "/secrets/onnx/model_fp32.onnx", std::ios::binary);
    const std::string original{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GT(original.size(), 1000u);
    std::mt19937 random(20261213);
    Tensor input{ElementType::int64, {2, 96}, {}, std::vector<std::int64_t>(192, 700)};
    int loaded = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = original;
        const int flips = 1 + int(random() % 4);
        for (int f = 0; f < flips; ++f) {
            // Half the damage goes to the first kilobyte, where the graph's structure lives.
            const std::size_t at = (random() % 2 ? random() % 1024 : random()) % damaged.size();
            damaged[at] = static_cast<char>(random());
        }
        if (round % 10 == 0) damaged.resize(random() % damaged.size());
        std::string error;
        auto model = OnnxModel::parse(damaged, error);
        if (!model) {
            EXPECT_FALSE(error.empty());
            ++refused;
            continue;
        }
        ++loaded;
        Tensor out;
        if (model->inputShape().size() == 2 && model->inputShape()[1] == 96) model->run(input, out, error);
    }
    std::printf("damaged models: %d refused, %d loaded (weights changed) and ran\n", refused, loaded);
    EXPECT_GT(refused, 0);
}

TEST(OnnxModel, loadsFromAFileAndNamesAMissingOne) {
    const auto dir = std::filesystem::temp_directory_path() / ("onnx_model_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "m.onnx", std::ios::binary) << classifier().bytes();
    }
    std::string error;
    EXPECT_TRUE(OnnxModel::load(dir / "m.onnx", error)) << error;
    EXPECT_FALSE(OnnxModel::load(dir / "absent.onnx", error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fl::model
