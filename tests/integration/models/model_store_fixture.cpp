/*
 * Runs integration checks of the agent's model checker against a real model server. SetUp
 * generates two signing keys with the server's command-line tool, packages and publishes version
 * 1.0 under the first key, starts a server on that data folder, and puts the first key's public
 * half into the simulated bundle. Tests then publish more archives, or write a channel's files by
 * hand through serveRaw and writeManifest, which sign with the same key file. The checker is built
 * lazily from the fixture's run loop, worker pool and simulated platform, and TearDown drops it
 * before draining the loop. engineModelLine runs the real engine on a folder and returns what the
 * engine reported about its model.
 */
#include "model_store_fixture.h"

#include "models/manifest_signing.h"

#include "engine/engine_process.h"
#include "runtime/bytes.h"
#include "runtime/hash.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace fl::test {

namespace fs = std::filesystem;

// Copies the stream's whole buffer in binary mode, so bytes such as CR or NUL come back unchanged
// and archives can be compared byte for byte.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file is truncated first, so a shorter archive or manifest never keeps trailing bytes from an
// earlier, longer one.
void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Starts the engine with a fresh IPC token, the given models folder and an empty cache-directory
// variable. It then polls the engine's stderr every 20 ms for up to 60 s, looking for one of three
// load outcomes.
std::string engineModelLine(const fs::path& modelsDir) {
    fl::testing::ChildProcess engine(FL_DLP_ENGINE, {},
                                     {"FERROW_IPC_TOKEN=" + fl::testing::randomToken(),
                                      "FERROWLINE_MODELS_DIR=" + modelsDir.string(), "FERROW_ENGINE_CACHE_DIR="});
    std::string found;
    // The engine loads in the background after its handshake and says so once on stderr.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The whole stderr text is rescanned on each pass, so when several lines match, the last one
    // wins.
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(engine.stderrText());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("model loaded in") != std::string::npos || line.find("model refused") != std::string::npos ||
                line.find("no model in") != std::string::npos) {
                found = line;
            }
        }
        if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closing stdin lets the engine end on its own before the wait. After the 60 s deadline the
    // result is an empty string.
    engine.closeStdin();
    engine.wait(std::chrono::seconds(10));
    return found;
}

void ModelStoreTest::SetUp() {
    dataDir = temp.path() / "server";
    keyFile = temp.path() / "signing.pem";
    otherKeyFile = temp.path() / "other.pem";
    auto keygen = runServerCommand({"model", "keygen", "--out", keyFile.string()});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    // keygen prints the public key as the last space-separated word of its output. Trailing
    // newlines are stripped so that the bundle value matches exactly.
    publicKey = keygen.out.substr(keygen.out.rfind(' ') + 1);
    while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
    // otherKeyFile is a second key that the bundle is never told about.
    ASSERT_EQ(runServerCommand({"model", "keygen", "--out", otherKeyFile.string()}).exitCode, 0);
    // The archive is published into dataDir before ServerProcess starts on that same folder.
    publish(package("1.0", keyFile), keyFile);
    server = std::make_unique<ServerProcess>(dataDir);

    localLog = std::make_unique<LocalLogger>(LocalLogger::directoryIn(sim.paths.appDataDirectory()));
    keychain = std::make_unique<KeychainHelper>(sim.keychain, sim.bundle, sim.processInfo, *localLog, telemetry, console,
                                                main, nullptr);
    // The bundle trusts only the public half of keyFile, so anything signed with otherKeyFile does
    // not match it.
    sim.bundle.setInfo("FLModelVerificationKey", publicKey);
}

void ModelStoreTest::TearDown() {
    // The checker is destroyed before the loop is drained for 50 ms. The condition never holds, so
    // the loop runs the full 50 ms and any callbacks still queued on main run while the other
    // fixture members exist.
    checker_.reset();
    main.runUntil([] { return false; }, std::chrono::milliseconds(50));
}

fs::path ModelStoreTest::package(const std::string& version, const fs::path& key) {
    const fs::path out = temp.path() / ("dist-" + version + "-" + key.stem().string());
    auto r = runProgram(FL_MODEL_PYTHON, {"-B", std::string(FL_MODEL_TOOLS_DIR) + "/package_models.py", "--source",
                                           std::string(FL_MODEL_TOOLS_DIR) + "/models", "--version", version,
                                           "--channel", "stable", "--key", key.string(), "--out", out.string()},
                        120);
    // This uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // packaging still returns the path, and that file then does not exist.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out / ("models-" + version + ".zip");
}

// Publishes through the server's command line into dataDir's stable channel, signing with the
// given key.
void ModelStoreTest::publish(const fs::path& archive, const fs::path& key) {
    auto r = runServerCommand({"--data-dir", dataDir.string(), "model", "publish", "--channel", "stable",
                               archive.string(), "--signing-key", key.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Values are inserted into the XML verbatim, so they must not contain markup. The
// ManifestSignature covers channel, version, hash and an empty fourth field, and it is always made
// with keyFile, whatever key signed the archive.
void ModelStoreTest::writeManifest(const std::string& version, const std::string& downloadUrl,
                                   const std::string& signatureB64, const std::string& sha256) {
    // create_directories makes this work even before anything has been published to the channel.
    fs::create_directories(channelDir());
    writeFile(channelDir() / "manifest.xml", "<ModelManifest>\n  <Channel name=\"stable\">\n    <Version>" + version +
                                                 "</Version>\n    <DownloadURL>" + downloadUrl +
                                                 "</DownloadURL>\n    <Signature>" + signatureB64 +
                                                 "</Signature>\n    <SHA256>" + sha256 +
                                                 "</SHA256>\n    <ManifestSignature>" +
                                                 signB64(keyFile, modelManifestSigningText("stable", version, sha256, "")) +
                                                 "</ManifestSignature>\n  </Channel>\n</ModelManifest>\n");
}

// Loads the PEM private key and signs the whole buffer in one EVP_DigestSign call with no digest
// named, so the key type decides the scheme. len enters as the 64-byte buffer's capacity.
std::string ModelStoreTest::signB64(const fs::path& key, const std::string& bytes) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key.c_str(), "rb"), &std::fclose);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                             &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return base64Encode(sig);
}

// Stores bytes as model-<version>.zip, signs them with keyFile, and writes a manifest whose URL
// path, signature and SHA-256 all match. The manifest is therefore valid even when the bytes are
// not a real archive.
void ModelStoreTest::serveRaw(const std::string& version, const std::string& bytes) {
    const std::string name = "model-" + version + ".zip";
    writeFile(channelDir() / name, bytes);
    writeManifest(version, "/ferrowline-models/stable/" + name, signB64(keyFile, bytes), sha256Hex(bytes));
}

// The checker is built on the first call, so whatever a test changes on sim before that call is in
// place at construction. Later calls return the same instance until TearDown resets it.
ModelUpdateChecker& ModelStoreTest::checker() {
    if (!checker_) {
        checker_ = std::make_unique<ModelUpdateChecker>(ModelUpdateCheckerDeps{
            main, &workers, http, downloader, sim.paths, sim.settings, sim.bundle, *keychain, telemetry, *localLog,
            console, &sim.crossProcess, server->baseUrl()});
        checker_->setDelegate(delegate);
    }
    return *checker_;
}

// Reads the keychain item FerrowModelInfoHash in the helper's service and access group, and
// returns nullopt when no such item is stored.
std::optional<std::string> ModelStoreTest::anchor() {
    return sim.keychain.itemValue(
        KeychainQuery{"FerrowModelInfoHash", std::string(KeychainHelper::SERVICE), keychain->accessGroup(), false});
}

// Runs the callbacks already queued on main first, so that reports posted there are counted. It
// then lists each report's phase in order.
std::vector<std::string> ModelStoreTest::telemetryPhases() {
    main.runReady();
    std::vector<std::string> phases;
    for (const auto& r : telemetry.reports()) phases.push_back(r.phase);
    return phases;
}

// Runs one full check starting from an empty models folder and requires it to end upToDate. It
// then clears the delegate calls and telemetry, so the test sees only what follows.
void ModelStoreTest::installFirstModel() {
    run(checker().startModelChecks());
    ASSERT_EQ(checker().updateStatus().value(), ModelUpdateStatus::upToDate);
    delegate->calls.clear();
    telemetry.clear();
}

}  // namespace fl::test
