// Attacks on dlp_engine over loopback, at CI sizes (bench/engine/hostile_bench.cpp runs them at full
// size). Each asserts the sound outcome: the right status, the agent's /health and a small /detect
// still answered within the agent's own time-outs while the attack runs, peak memory under a ceiling.
// FL_HOSTILE_ENGINE names another engine executable to attack (to measure an older build).

#include "detection/engine_contract.h"
#include "engine_process.h"
#include "onnx_test_graph.h"
#include "raw_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace contract = engine_contract;
using testing::RawConnection;
using testing::request;

// Resident memory the engine may reach under any of these attacks (it idles at about 15 MB, and one
// 8 MiB body is held at most twice while it is parsed).
constexpr std::size_t RSS_CEILING = 96u << 20;
const auto HEALTH_LIMIT = std::chrono::duration_cast<std::chrono::milliseconds>(contract::HEALTH_TIMEOUT);
const auto DETECT_LIMIT = std::chrono::duration_cast<std::chrono::milliseconds>(contract::DETECT_TIMEOUT);
const std::string GITHUB_TOKEN = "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";

std::string engineExecutable() {
    const char* other = std::getenv("FL_HOSTILE_ENGINE");
    return other && *other ? other : FL_DLP_ENGINE;
}

std::string detectBody(const std::string& text) { return nlohmann::json{{"text", text}}.dump(); }

std::string passwordLine(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 32);
    while (text.size() < bytes) text += "password=Vx9mQ2pLr7zz ";
    text.resize(bytes);
    return text;
}

class EngineUnderAttack : public ::testing::Test {
protected:
    void SetUp() override { start(dir_.path() + "/no-models"); }

    void start(const std::string& modelsDir) {
        token_ = testing::randomToken();
        engine_ = std::make_unique<testing::ChildProcess>(
            engineExecutable(), std::vector<std::string>{},
            std::vector<std::string>{std::string(contract::TOKEN_ENV) + "=" + token_,
                                     "FERROW_ENGINE_CACHE_DIR=" + dir_.path() + "/cache",
                                     "FERROWLINE_MODELS_DIR=" + modelsDir});
        const auto line = engine_->readLine(15s);
        ASSERT_TRUE(line) << engine_->stderrText();
        port_ = nlohmann::json::parse(*line).at("port").get<int>();
        for (int i = 0; i < 1500; ++i) {
            RawConnection c(port_);
            c.send(request("GET", "/health", token_));
            const auto r = c.read(1s);
            if (r && r->status == 200) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "engine never became healthy";
    }

    // What the agent does: a fresh connection, one request, its own time-out.
    std::optional<testing::RawResponse> agent(const std::string& method, const std::string& path, const std::string& body,
                                              std::chrono::milliseconds limit) {
        RawConnection c(port_);
        if (!c.send(request(method, path, token_, body))) return std::nullopt;
        return c.read(limit);
    }

    void expectAgentServed(const char* during) {
        const auto health = agent("GET", "/health", "", HEALTH_LIMIT);
        ASSERT_TRUE(health) << "/health unanswered during " << during;
        EXPECT_EQ(health->status, 200) << during;
        const auto found = agent("POST", "/detect", detectBody("token " + GITHUB_TOKEN), DETECT_LIMIT);
        ASSERT_TRUE(found) << "/detect unanswered during " << during;
        ASSERT_EQ(found->status, 200) << during;
        EXPECT_EQ(nlohmann::json::parse(found->body)["status"], "found") << during;
    }

    void expectMemoryBelowCeiling() {
        const std::size_t peak = testing::peakRss(engine_->pid());
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, RSS_CEILING) << "peak resident memory " << (peak >> 20) << " MiB";
    }

    testing::TempDir dir_;
    std::string token_;
    std::unique_ptr<testing::ChildProcess> engine_;
    int port_ = 0;
};

// More connections than the engine keeps, each sending a header line now and then and never ending
// its request: the agent's requests are still answered in time.
TEST_F(EngineUnderAttack, slowAndNumerousConnectionsNeverStopTheAgent) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        slow.back()->send("POST /detect HTTP/1.1\r\nHost: x\r\n");
    }
    for (int round = 0; round < 10; ++round) {
        for (auto& c : slow) c->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
        expectAgentServed("slow headers");
        std::this_thread::sleep_for(200ms);
    }
    // A request whose head never ends is answered 408 and closed once its header time is over.
    RawConnection stalled(port_);
    stalled.send("GET /health HTTP/1.1\r\nHost: x\r\n");
    const auto timedOut = stalled.read(15s);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 408);
    EXPECT_TRUE(stalled.closedWithin(5s));
    expectMemoryBelowCeiling();
}

TEST_F(EngineUnderAttack, headersAreBoundedInSizeAndCount) {
    RawConnection large(port_);
    large.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n");
    const auto tooLarge = large.read(5s);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 431);
    EXPECT_TRUE(large.closedWithin(5s));

    std::string many;
    for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    RawConnection numerous(port_);
    numerous.send(request("GET", "/health", token_, "", many));
    const auto tooMany = numerous.read(5s);
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->status, 431);
    expectAgentServed("oversized headers");
}

// Without the token nothing of a body is read; with it, bodies are capped as they arrive, chunked or
// not, compressed ones refused, nesting capped.
TEST_F(EngineUnderAttack, bodiesAreCappedWhileTheyAreRead) {
    RawConnection anonymous(port_);
    anonymous.send("POST /detect HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n{\"text\":\"");
    const auto refused = anonymous.read(5s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    RawConnection chunked(port_);
    chunked.send("POST /detect HTTP/1.1\r\nX-Ferrow-Token: " + token_ + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
    std::size_t sent = 0;
    // Past the 8 MiB cap the engine answers 413, drops what still comes for a while, then closes.
    std::optional<testing::RawResponse> capped;
    while (!capped && sent < (64u << 20) && chunked.send(chunk)) {
        sent += 1u << 20;
        capped = chunked.read(5ms);
    }
    if (!capped) capped = chunked.read(5s);
    EXPECT_LT(sent, 16u << 20) << "the engine kept taking the body";
    ASSERT_TRUE(capped) << "sent " << (sent >> 20) << " MiB";
    EXPECT_EQ(capped->status, 413);

    RawConnection declared(port_);
    declared.send("POST /detect HTTP/1.1\r\nX-Ferrow-Token: " + token_ + "\r\nContent-Length: 9437184\r\n\r\n");
    const auto tooLarge = declared.read(5s);
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 413);

    RawConnection gzip(port_);
    gzip.send(request("POST", "/detect", token_, "\x1f\x8b\x08\x00", "Content-Encoding: gzip\r\n"));
    const auto compressed = gzip.read(5s);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 415);

    const auto nested = agent("POST", "/detect", "{\"text\":\"x\",\"a\":" + std::string(4u << 20, '[') + "}", 10s);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->status, 400);
    std::string items;
    for (int i = 0; i < (1 << 20); ++i) items += "1,";
    const auto flat = agent("POST", "/detect", "{\"a\":[" + items + "1],\"text\":\"x\"}", 10s);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->status, 200);

    expectAgentServed("body attacks");
    expectMemoryBelowCeiling();
}

TEST_F(EngineUnderAttack, pipelinedRequestsAreAnsweredInOrder) {
    RawConnection c(port_);
    c.send(request("GET", "/health", token_) + request("POST", "/detect", token_, detectBody("token " + GITHUB_TOKEN)) +
           request("POST", "/detect", token_, detectBody("nothing here")) + request("GET", "/nowhere", token_));
    const int statuses[] = {200, 200, 200, 404};
    const char* detectStatus[] = {nullptr, "found", "clean", nullptr};
    for (int i = 0; i < 4; ++i) {
        const auto r = c.read(DETECT_LIMIT);
        ASSERT_TRUE(r) << "response " << i;
        EXPECT_EQ(r->status, statuses[i]) << i;
        if (detectStatus[i]) EXPECT_EQ(nlohmann::json::parse(r->body)["status"], detectStatus[i]) << i;
    }
}

// Requests cut anywhere (one byte per write), chunked with extensions and trailers, or with bare LF
// line ends, are read whole.
TEST_F(EngineUnderAttack, requestsCutIntoSingleBytesAreReadWhole) {
    const std::string found = detectBody("token " + GITHUB_TOKEN);
    const std::string chunked = "POST /detect HTTP/1.1\r\nX-Ferrow-Token: " + token_ +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + "5;ext=1\r\n" + found.substr(0, 5) + "\r\n" +
                                [&] {
                                    char size[16];
                                    std::snprintf(size, sizeof size, "%zx", found.size() - 5);
                                    return std::string(size);
                                }() +
                                "\r\n" + found.substr(5) + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const std::string bareLf = "POST /detect HTTP/1.1\nX-Ferrow-Token: " + token_ + "\nContent-Length: " +
                               std::to_string(found.size()) + "\n\n" + found;
    const std::string all = request("GET", "/health", token_) + chunked + bareLf;
    RawConnection c(port_);
    for (char byte : all) ASSERT_TRUE(c.send(std::string(1, byte)));
    for (const char* expected : {"ok", "found", "found"}) {
        const auto r = c.read(DETECT_LIMIT);
        ASSERT_TRUE(r) << expected;
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(nlohmann::json::parse(r->body)["status"], expected) << r->body;
    }
}

// One long line is scanned in linear time; requests whose client left stop, so abandoned large
// requests do not crowd out the agent's.
TEST_F(EngineUnderAttack, longLinesAndAbandonedRequestsCostBoundedWork) {
    const auto line = agent("POST", "/detect", detectBody(passwordLine(512u << 10)), 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->status, 200);
    const std::string heavy = request("POST", "/detect", token_, detectBody(passwordLine(8u << 20)));
    for (int i = 0; i < 8; ++i) {
        RawConnection c(port_);
        c.send(heavy);
    }
    expectAgentServed("abandoned requests");

    const std::string putty = "PuTTY-User-Key-File-2: ssh-rsa\nPrivate-MAC: ";
    std::string text = putty;
    for (int i = 0; i < 21831; ++i) text += "\xE2\x82\xAC";
    const auto cut = agent("POST", "/detect", detectBody(text + "\n" + GITHUB_TOKEN), DETECT_LIMIT);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->status, 200);
    const auto entities = nlohmann::json::parse(cut->body)["entities"];
    ASSERT_FALSE(entities.empty());
    EXPECT_EQ(entities.back()["text"], GITHUB_TOKEN);
    expectMemoryBelowCeiling();
}

// Each walk that extends a match (a URI password to its last '@', a hash through its scheme's fields,
// a braced ODBC value, a path segment, "user/password@db") is bounded, so a line made of nothing
// but their openings is still answered in linear time.
TEST_F(EngineUnderAttack, linesOfMatchOpeningsAreScannedInBoundedTime) {
    const std::pair<const char*, const char*> units[] = {
        {"mongodb://u:", "p@"},          // '@' after '@' inside one authority
        {"$2y$10$", ""},                  // hash ids back to back
        {"$6$rounds=5000$", "./"},        // a salt that never ends
        {";PWD={", "}}"},                 // doubled closing braces never close the value
        {"/api/v1/", "abcdefghijklmnop"}, // a path segment without its resource
        {"sqlplus a/", "b@"},             // a password that keeps meeting '@'
    };
    for (const auto& [opening, filler] : units) {
        std::string text;
        while (text.size() < (512u << 10)) {
            text += opening;
            for (int i = 0; i < 40; ++i) text += filler;
        }
        const auto answer = agent("POST", "/detect", detectBody(text + "\n" + GITHUB_TOKEN), 10s);
        ASSERT_TRUE(answer) << opening;
        ASSERT_EQ(answer->status, 200) << opening;
        const auto entities = nlohmann::json::parse(answer->body)["entities"];
        ASSERT_FALSE(entities.empty()) << opening;
        EXPECT_EQ(entities.back()["text"], GITHUB_TOKEN) << opening;
    }
    expectAgentServed("lines of match openings");
}

// A valid model file made of large convolutions on constants (about 70 G multiply-adds) passes
// every structural check; the engine serves on patterns meanwhile and refuses it without running it.
TEST_F(EngineUnderAttack, aModelThatAsksForAbsurdWorkNeverHoldsDetectionUp) {
    namespace fs = std::filesystem;
    const fs::path models = dir_.path() + "/hostile-models";
    fs::create_directories(models / "secrets/onnx");
    fs::copy_file(fs::path(FL_MODELS_DIR) / "secrets/onnx/label2id.json", models / "secrets/onnx/label2id.json");
    model::testing::OnnxTestGraph g;
    g.input("ids", onnx::TensorProto::INT64, {model::testing::BATCH, 96});
    g.output("logits", onnx::TensorProto::FLOAT, {model::testing::BATCH, 3});
    g.floats("big", {1, 512, 4096}, std::vector<float>(512 * 4096, 0.5f), true);
    g.floats("w", {512, 512, 8}, std::vector<float>(512 * 512 * 8, 0.25f), true);
    std::string previous = "big";
    for (int i = 0; i < 8; ++i) {
        auto& conv = g.node("Conv", {previous, "w"}, "c" + std::to_string(i));
        model::testing::OnnxTestGraph::attr(conv, "pads", std::vector<std::int64_t>{4, 3});
        previous = "c" + std::to_string(i);
    }
    g.node("Relu", {previous}, "logits");
    std::ofstream(models / "secrets/onnx/model_fp32.onnx", std::ios::binary) << g.bytes();

    engine_.reset();
    start(models.string());  // healthy means patterns serve
    expectAgentServed("the model load");
    for (int i = 0; i < 1000 && engine_->stderrText().find("model refused") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(engine_->stderrText().find("operations per input row"), std::string::npos) << engine_->stderrText();
    expectAgentServed("after the refusal");
    expectMemoryBelowCeiling();
}

}  // namespace
}  // namespace fl
