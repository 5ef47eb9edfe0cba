// The engine process with and without its classifier: a missing or broken model is reported once
// on stderr and the engine serves on patterns alone; the committed model finds what patterns miss.

#include "detection/engine_contract.h"
#include "engine_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace contract = engine_contract;
namespace fs = std::filesystem;

const fs::path COMMITTED = FL_MODELS_DIR;
constexpr const char* MODEL = "secrets/onnx/model_fp32.onnx";
constexpr const char* LABELS = "secrets/onnx/label2id.json";

// Secrets that only their context gives away: the rules doubt a lower-case-only value and a plain
// word, and drop both without a model.
const std::string CONTEXTUAL = "ok here it is: SESSION_SECRET=kqzvbnmtrwplxjhgfd for the staging box";
const std::string PROSE = "the vpn password is gondola, the username is your email";
const std::string PROVIDER = "token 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";

class RunningEngine {
public:
    explicit RunningEngine(const fs::path& modelsDir) {
        token_ = testing::randomToken();
        process_ = std::make_unique<testing::ChildProcess>(
            FL_DLP_ENGINE, std::vector<std::string>{},
            std::vector<std::string>{std::string(contract::TOKEN_ENV) + "=" + token_,
                                     "FERROW_ENGINE_CACHE_DIR=" + cache_.path(),
                                     "FERROWLINE_MODELS_DIR=" + modelsDir.string()});
    }

    // Waits for the handshake and for health; false (with the reason in `why`) otherwise.
    bool becomeHealthy(std::string& why) {
        const auto line = process_->readLine(5s);
        if (!line) {
            why = "no handshake; stderr: " + process_->stderrText();
            return false;
        }
        client_ = std::make_unique<httplib::Client>(std::string(contract::HOST), nlohmann::json::parse(*line).at("port").get<int>());
        client_->set_read_timeout(5, 0);
        bool healthy = false;
        for (int i = 0; i < 500 && !healthy; ++i) {
            auto res = client_->Get(std::string(contract::HEALTH_PATH), headers());
            healthy = res && res->status == 200;
            if (!healthy) std::this_thread::sleep_for(10ms);
        }
        if (!healthy) {
            why = "never healthy; stderr: " + process_->stderrText();
            return false;
        }
        // Detection serves on patterns first; the model's verdict (loaded or not) follows.
        for (int i = 0; i < 500; ++i) {
            const std::string err = process_->stderrText();
            if (err.find("model loaded") != std::string::npos || err.find("patterns alone") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        why = "no word on the model; stderr: " + process_->stderrText();
        return false;
    }

    // The texts of the findings in `text`.
    std::vector<std::string> found(const std::string& text) {
        auto res = client_->Post(std::string(contract::DETECT_PATH), headers(), nlohmann::json{{"text", text}}.dump(), "application/json");
        std::vector<std::string> out;
        if (!res || res->status != 200) return {"<request failed>"};
        const auto reply = nlohmann::json::parse(res->body);
        for (const auto& e : reply.at("entities")) out.push_back(e.at("text").get<std::string>());
        return out;
    }

    std::string stderrText() const { return process_->stderrText(); }

private:
    httplib::Headers headers() const { return {{std::string(contract::TOKEN_HEADER), token_}}; }

    testing::TempDir cache_;
    std::string token_;
    std::unique_ptr<testing::ChildProcess> process_;
    std::unique_ptr<httplib::Client> client_;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A models folder holding the given model and label map.
void writeModels(const fs::path& dir, const std::string& modelBytes, const std::string& labels) {
    fs::create_directories(dir / "secrets/onnx");
    std::ofstream(dir / MODEL, std::ios::binary) << modelBytes;
    std::ofstream(dir / LABELS, std::ios::binary) << labels;
}

TEST(DlpEngineModel, runsOnPatternsAloneWhenTheModelIsAbsentOrBroken) {
    const std::string model = readFile(COMMITTED / MODEL);
    const std::string labels = readFile(COMMITTED / LABELS);
    ASSERT_GT(model.size(), 1000u) << "committed model missing at " << COMMITTED;
    std::string loopModel = model;
    // Rename the Gather operator (field op_type: tag 0x22, length 6) to one outside the allow-list.
    const auto gather = loopModel.find(std::string("\x22\x06Gather"));
    ASSERT_NE(gather, std::string::npos);
    loopModel.replace(gather + 2, 6, "Unique");

    struct Case {
        const char* what;
        std::string modelBytes, labelBytes;  // no files at all when both are empty
        const char* line;
    };
    const Case cases[] = {
        {"no models folder content", "", "", "no model in "},
        {"truncated model", model.substr(0, model.size() / 2), labels, "model refused: secrets/onnx/model_fp32.onnx: model file truncated or not an ONNX model; running on patterns alone"},
        {"random bytes", std::string(4096, '\x9c'), labels, "model refused: secrets/onnx/model_fp32.onnx: "},
        {"operator outside the allow-list", loopModel, labels, "operator 'Unique' is not allowed"},
        {"label map without PASSWORD", model, R"({"O": 0, "API_KEY": 1, "SECRET": 2})", "model refused: secrets/onnx/label2id.json: label map has no valid, distinct index for \"PASSWORD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        if (!c.modelBytes.empty() || !c.labelBytes.empty()) writeModels(dir.path(), c.modelBytes, c.labelBytes);
        RunningEngine engine(dir.path());
        std::string why;
        ASSERT_TRUE(engine.becomeHealthy(why)) << why;
        EXPECT_EQ(engine.found(PROVIDER), std::vector<std::string>{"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"});
        EXPECT_EQ(engine.found(CONTEXTUAL), std::vector<std::string>{}) << "patterns alone doubt this value";
        EXPECT_EQ(engine.found(PROSE), std::vector<std::string>{}) << "patterns alone doubt this value";
        const std::string err = engine.stderrText();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("running on patterns alone"), std::string::npos) << err;
    }
}

TEST(DlpEngineModel, theCommittedModelFindsWhatPatternsAloneMiss) {
    RunningEngine engine(COMMITTED);
    std::string why;
    ASSERT_TRUE(engine.becomeHealthy(why)) << why;
    EXPECT_NE(engine.stderrText().find("model loaded"), std::string::npos) << engine.stderrText();
    EXPECT_EQ(engine.found(CONTEXTUAL), std::vector<std::string>{"kqzvbnmtrwplxjhgfd"});
    EXPECT_EQ(engine.found(PROSE), std::vector<std::string>{"gondola"});
    EXPECT_EQ(engine.found(PROVIDER), std::vector<std::string>{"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"});
    EXPECT_EQ(engine.found("the password is incorrect, try again"), std::vector<std::string>{});
}

}  // namespace
}  // namespace fl
