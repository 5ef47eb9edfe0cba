#include "model_store_fixture.h"

#include "runtime/hash.h"
#include "server/zip_builder.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace fl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using S = ModelUpdateStatus;

const std::string COMMITTED = std::string(FL_MODEL_TOOLS_DIR) + "/models/secrets/onnx/";

// Answers one request with a full Content-Length but only half of the body, then hangs up.
class HalfServer {
public:
    explicit HalfServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            (void)::send(c, body_.data(), body_.size() / 2, MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~HalfServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.zip"; }

private:
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(ModelStoreTest, APublishedModelInstallsVerifiedAndTheEngineLoadsIt) {
    run(checker().startModelChecks());
    EXPECT_EQ(checker().updateStatus().value(), S::upToDate);
    EXPECT_EQ(checker().installedVersion().value(), "1.0");
    EXPECT_THAT(delegate->calls, ElementsAre("recoveryStarted"));
    EXPECT_EQ(readFile(modelsDir() / "secrets/onnx/model_fp32.onnx"), readFile(COMMITTED + "model_fp32.onnx"));
    EXPECT_EQ(readFile(modelsDir() / "secrets/onnx/label2id.json"), readFile(COMMITTED + "label2id.json"));
    EXPECT_EQ(anchor(), sha256Hex(readFile(modelsDir() / "model_info.json")));
    EXPECT_TRUE(telemetryPhases().empty());
    EXPECT_THAT(engineModelLine(modelsDir()), HasSubstr("model loaded in"));

    // The next version arrives through the daily check and is handed to the agent.
    publish(package("1.1", keyFile), keyFile);
    EXPECT_TRUE(run(checker().checkForUpdate()));
    EXPECT_EQ(checker().updateStatus().value(), S::upToDate);
    EXPECT_EQ(checker().installedVersion().value(), "1.1");
    ASSERT_TRUE(delegate->pending);
    EXPECT_EQ(delegate->pending->version, "1.1");
    EXPECT_THAT(readFile(modelsDir() / "model_info.json"), HasSubstr("\"version\": \"1.1\""));
    EXPECT_EQ(checker().downloadProgress().value(), 1.0);
    EXPECT_THAT(engineModelLine(modelsDir()), HasSubstr("model loaded in"));
}

TEST_F(ModelStoreTest, EveryFaultLeavesTheInstalledModelUntouched) {
    installFirstModel();
    const std::string installedInfo = readFile(modelsDir() / "model_info.json");
    const std::string installedAnchor = anchor().value_or("");
    const std::string good11 = readFile(package("1.1", keyFile));

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool downloads;
        std::vector<std::string> phases;
    };
    std::unique_ptr<HalfServer> half;
    const std::vector<Case> cases = {
        {"wrong SHA-256",
         [&] {
             serveRaw("1.1", good11);
             writeManifest("1.1", "/ferrowline-models/stable/model-1.1.zip", signB64(keyFile, good11), std::string(64, 'b'));
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_ChecksumMismatch", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ChecksumMismatch"}},
        {"signed by another key",
         [&] {
             serveRaw("1.1", good11);
             writeManifest("1.1", "/ferrowline-models/stable/model-1.1.zip", signB64(otherKeyFile, good11), sha256Hex(good11));
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_SignatureInvalid", "ModelUpdateChecker_ModelUpdate_UpdateFailed_SignatureInvalid"}},
        {"one byte changed in the archive after publishing",
         [&] {
             serveRaw("1.1", good11);
             std::string changed = good11;
             changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
             writeFile(channelDir() / "model-1.1.zip", changed);
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_ChecksumMismatch", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ChecksumMismatch"}},
        {"a zip-slip entry, signed",
         [&] {
             const auto zip = temp.path() / "slip.zip";
             writeZip(zip, {{"models/model_info.json", R"({"version":"1.1","channel":"stable"})"},
                            {"models/../../../escaped.txt", "outside"}});
             serveRaw("1.1", readFile(zip));
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_ExtractionFailed", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ExtractionFailed"}},
        {"a symlink entry, signed",
         [&] {
             const auto zip = temp.path() / "link.zip";
             writeZip(zip, {{"models/model_info.json", R"({"version":"1.1","channel":"stable"})"},
                            {"models/secrets/onnx/model_fp32.onnx", "/etc/passwd", true}});
             serveRaw("1.1", readFile(zip));
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_ExtractionFailed", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ExtractionFailed"}},
        {"a truncated download",
         [&] {
             serveRaw("1.1", good11);
             writeFile(channelDir() / "model-1.1.zip", good11.substr(0, good11.size() / 3));
         },
         true,
         {"ModelUpdateChecker_ModelUpdate_ChecksumMismatch", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ChecksumMismatch"}},
        {"a 404 manifest", [&] { fs::remove(channelDir() / "manifest.xml"); }, false, {}},
        {"a manifest that is not XML", [&] { writeFile(channelDir() / "manifest.xml", "version=1.1\nurl=model.zip\n"); },
         false, {}},
        {"a server that stops mid-download",
         [&] {
             half = std::make_unique<HalfServer>(good11);
             writeManifest("1.1", half->url(), signB64(keyFile, good11), sha256Hex(good11));
         },
         true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telemetry.clear();
        checker().updateStatus().set(S::upToDate);
        c.arrange();
        EXPECT_FALSE(run(checker().checkForUpdate()));
        EXPECT_EQ(checker().updateStatus().value(), c.downloads ? S::failed : S::upToDate);
        EXPECT_EQ(telemetryPhases(), c.phases);
        EXPECT_EQ(readFile(modelsDir() / "model_info.json"), installedInfo);
        EXPECT_EQ(readFile(modelsDir() / "secrets/onnx/model_fp32.onnx"), readFile(COMMITTED + "model_fp32.onnx"));
        EXPECT_EQ(anchor(), installedAnchor);
        EXPECT_FALSE(delegate->pending);
        EXPECT_FALSE(fs::exists(temp.path() / "escaped.txt"));
        EXPECT_FALSE(fs::exists(sim.paths.appDataDirectory() / "escaped.txt"));
        for (const auto& e : fs::directory_iterator(sim.paths.appDataDirectory()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".models-incoming")) << e.path();
        half.reset();
    }
    // And the model the engine loads is still the installed one.
    EXPECT_THAT(engineModelLine(modelsDir()), HasSubstr("model loaded in"));
}

TEST_F(ModelStoreTest, DamageIsDetectedAndRepairedFromTheStore) {
    installFirstModel();
    const std::string goodInfo = readFile(modelsDir() / "model_info.json");
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool atStart;  // found by the start-up check; otherwise by the check after the engine started
    };
    const std::vector<Case> cases = {
        {"a changed model_info.json",
         [&] {
             std::string text = goodInfo;
             text.replace(text.find("\"1.0\""), 5, "\"9.9\"");
             writeFile(modelsDir() / "model_info.json", text);
         },
         true},
        {"a missing label2id.json entry",
         [&] {
             std::string text = goodInfo;
             const auto at = text.find("\"models/secrets/onnx/label2id.json\"");
             text.replace(at, 35, "\"models/secrets/onnx/labels.json\"");
             writeFile(modelsDir() / "model_info.json", text);
             // Even with the anchor moved along: the entry itself is required.
             run(keychain->save("FerrowModelInfoHash", sha256Hex(text)));
         },
         true},
        {"a deleted models folder", [&] { fs::remove_all(modelsDir()); }, true},
        {"a changed model file after the anchor was written",
         [&] {
             std::string model = readFile(modelsDir() / "secrets/onnx/model_fp32.onnx");
             model[model.size() / 2] = static_cast<char>(model[model.size() / 2] ^ 0x20);
             writeFile(modelsDir() / "secrets/onnx/model_fp32.onnx", model);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->calls.clear();
        c.damage();
        if (c.atStart) {
            checker().stopScheduledChecks();
            run(checker().startModelChecks());
            EXPECT_THAT(delegate->calls, ElementsAre("recoveryStarted"));
        } else {
            run(checker().verifyModelFile());
            EXPECT_THAT(delegate->calls, ElementsAre("integrityFailed", "recoveryStarted"));
        }
        EXPECT_EQ(checker().updateStatus().value(), S::upToDate);
        EXPECT_EQ(readFile(modelsDir() / "model_info.json"), goodInfo);
        EXPECT_EQ(readFile(modelsDir() / "secrets/onnx/model_fp32.onnx"), readFile(COMMITTED + "model_fp32.onnx"));
        EXPECT_EQ(anchor(), sha256Hex(goodInfo));
        EXPECT_THAT(engineModelLine(modelsDir()), HasSubstr("model loaded in"));
    }
}

}  // namespace
}  // namespace fl::test
