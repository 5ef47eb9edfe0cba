// The engine executable against the launch, handshake and HTTP contract the agent relies on.

#include "detection/engine_contract.h"
#include "engine_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace contract = engine_contract;
using testing::ChildProcess;

class EngineTest : public ::testing::Test {
protected:
    void start() {
        token_ = testing::randomToken();
        engine_ = std::make_unique<ChildProcess>(
            FL_DLP_ENGINE, std::vector<std::string>{},
            std::vector<std::string>{std::string(contract::TOKEN_ENV) + "=" + token_,
                                     "FERROW_ENGINE_CACHE_DIR=" + cache_.path() + "/cache",
                                     // Patterns alone, whatever models this machine's user has installed.
                                     "FERROWLINE_MODELS_DIR=" + cache_.path() + "/no-models",
                                     // Anything else it might write lands in this test's folder too.
                                     "HOME=" + cache_.path() + "/home", "XDG_CACHE_HOME=" + cache_.path() + "/xdg-cache",
                                     "XDG_DATA_HOME=" + cache_.path() + "/xdg-data",
                                     "XDG_CONFIG_HOME=" + cache_.path() + "/xdg-config"});
        const auto line = engine_->readLine(5s);
        ASSERT_TRUE(line) << "no handshake; stderr: " << engine_->stderrText();
        handshake_ = *line;
        const auto json = nlohmann::json::parse(handshake_);
        port_ = json.at("port").get<int>();
        client_ = std::make_unique<httplib::Client>(std::string(contract::HOST), port_);
        client_->set_keep_alive(true);
        client_->set_tcp_nodelay(true);
        client_->set_read_timeout(5, 0);
        // The database loads after the handshake (compiled, since every test has a fresh cache: 1-3 s
        // on a loaded machine); wait until healthy, within the budget the agent gives a handshake.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto res = client_->Get(std::string(contract::HEALTH_PATH), authorized());
            if (res && res->status == 200) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "engine never became healthy";
    }

    httplib::Headers authorized() const { return {{std::string(contract::TOKEN_HEADER), token_}}; }

    httplib::Result detect(const std::string& body, const httplib::Headers& headers) {
        return client_->Post(std::string(contract::DETECT_PATH), headers, body, "application/json");
    }

    void expectStillHealthy() {
        auto res = client_->Get(std::string(contract::HEALTH_PATH), authorized());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }

    testing::TempDir cache_;
    std::string token_;
    std::string handshake_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> engine_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(EngineTest, writesOneHandshakeLineThenNothingAndExitsZeroOnEndOfInput) {
    start();
    EXPECT_EQ(handshake_, "{\"port\":" + std::to_string(port_) + "}");
    EXPECT_GT(port_, 0);
    ASSERT_EQ(detect(R"({"text":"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"})", authorized())->status, 200);
    ASSERT_EQ(detect("{bad", authorized())->status, 400);
    engine_->closeStdin();
    EXPECT_EQ(engine_->wait(5s), 0);
    EXPECT_EQ(engine_->readRest(1s), "") << "stdout carries the handshake only";
}

TEST_F(EngineTest, exitsZeroOnSigterm) {
    start();
    engine_->signal(SIGTERM);
    EXPECT_EQ(engine_->wait(5s), 0);
}

TEST_F(EngineTest, refusesToStartWithoutAWellFormedToken) {
    for (const std::string& value : {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
        // A bare name removes the variable from the child's environment.
        const std::string tokenEntry =
            value.empty() ? std::string(contract::TOKEN_ENV) : std::string(contract::TOKEN_ENV) + "=" + value;
        ChildProcess engine(FL_DLP_ENGINE, {}, {"FERROW_ENGINE_CACHE_DIR=", tokenEntry});
        const auto status = engine.wait(5s);
        ASSERT_TRUE(status) << "still running with token \"" << value << "\"";
        EXPECT_NE(*status, 0);
        EXPECT_EQ(engine.readRest(200ms), "") << "nothing bound, no handshake";
        EXPECT_NE(engine.stderrText().find(contract::TOKEN_ENV), std::string::npos) << engine.stderrText();
    }
}

TEST_F(EngineTest, everyPathRequiresTheTokenAndUnknownPathsAre404) {
    start();
    const httplib::Headers none;
    const httplib::Headers wrong = {{std::string(contract::TOKEN_HEADER), testing::randomToken()}};
    const httplib::Headers truncated = {{std::string(contract::TOKEN_HEADER), token_.substr(0, 63)}};
    for (const auto& headers : {none, wrong, truncated}) {
        EXPECT_EQ(client_->Get(std::string(contract::HEALTH_PATH), headers)->status, 401);
        EXPECT_EQ(detect(R"({"text":"x"})", headers)->status, 401);
        EXPECT_EQ(client_->Post(std::string(contract::SESSION_PATH), headers, R"({"access_token":"t"})",
                                "application/json")->status, 401);
        EXPECT_EQ(client_->Delete(std::string(contract::SESSION_PATH), headers)->status, 401);
        EXPECT_EQ(client_->Get("/nowhere", headers)->status, 401);
    }
    auto res = client_->Get("/nowhere", authorized());
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error"));
    expectStillHealthy();
}

TEST_F(EngineTest, badBodiesGet400Or413WithJsonAndTheEngineStaysUp) {
    start();
    for (const std::string& body : {std::string("not json"), std::string(R"({"text": 5})"), std::string("{}"),
                                    std::string("{\"text\":\"\xFF\"}"), std::string(R"({"text":"\udc00"})")}) {
        auto res = detect(body, authorized());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        EXPECT_TRUE(nlohmann::json::parse(res->body).contains("error")) << res->body;
        expectStillHealthy();
    }
    // Over the 8 MiB cap.
    const std::string huge = R"({"text":")" + std::string(9 << 20, 'a') + "\"}";
    auto res = detect(huge, authorized());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    httplib::Client fresh(std::string(contract::HOST), port_);
    auto health = fresh.Get(std::string(contract::HEALTH_PATH), authorized());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(EngineTest, offsetsAreUtf16UnitsOfTheSubmittedText) {
    start();
    // 👩‍💻 is five UTF-16 units (two surrogate pairs and a joiner); the blank makes six.
    const std::string secret = "sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab";
    const nlohmann::json body = {{"text", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB " + secret + " \xC3\xA9"}};
    auto res = detect(body.dump(), authorized());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto json = nlohmann::json::parse(res->body);
    EXPECT_EQ(json["status"], "found");
    ASSERT_EQ(json["entities"].size(), 1u);
    const auto& entity = json["entities"][0];
    EXPECT_EQ(entity["label"], "API_KEY");
    EXPECT_EQ(entity["text"], secret);
    EXPECT_EQ(entity["start"], 6);
    EXPECT_EQ(entity["end"], 6 + static_cast<int>(secret.size()));
}

TEST_F(EngineTest, sessionTokenIsAcceptedWithdrawnAndNeverWrittenAnywhere) {
    start();
    const std::string accessToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkYW5hIn0.c2Vzc2lvbi1zaWduYXR1cmUtMTIzNDU2";
    auto posted = client_->Post(std::string(contract::SESSION_PATH), authorized(),
                                nlohmann::json{{"access_token", accessToken}}.dump(), "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body.find(accessToken), std::string::npos);
    auto removed = client_->Delete(std::string(contract::SESSION_PATH), authorized());
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200);
    EXPECT_EQ(client_->Post(std::string(contract::SESSION_PATH), authorized(), "{}", "application/json")->status, 400);

    engine_->signal(SIGTERM);
    ASSERT_EQ(engine_->wait(5s), 0);
    const std::string output = handshake_ + engine_->readRest(1s) + engine_->stderrText();
    EXPECT_EQ(output.find(accessToken), std::string::npos);
    EXPECT_EQ(output.find(token_), std::string::npos);

    // Nor in any file it wrote: its cache folder and the home it was given. The patterns come from
    // the database shipped beside it, so it had no cache to write.
    EXPECT_NE(output.find("(shipped patterns)"), std::string::npos) << output;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().find(accessToken), std::string::npos) << entry.path();
        EXPECT_EQ(content.str().find(token_), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(cache_.path() + "/cache/patterns.db"));
}

TEST_F(EngineTest, servesManyRequestsOverOneKeepAliveConnection) {
    start();
    for (int i = 0; i < 200; ++i) {
        auto res = detect(R"({"text":"password = \"Vx9#mQ2!pLr7\""})", authorized());
        ASSERT_TRUE(res) << "request " << i;
        ASSERT_EQ(res->status, 200);
    }
    const auto json = nlohmann::json::parse(detect(R"({"text":"password = \"Vx9#mQ2!pLr7\""})", authorized())->body);
    EXPECT_EQ(json["entities"][0]["label"], "PASSWORD");
}

}  // namespace
}  // namespace fl
