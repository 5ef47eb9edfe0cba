/*
 * Builds the test model store. An Ed25519 key made with OpenSSL signs archives and manifest
 * entries, and libarchive writes real zip archives of a model's files. ModelWorld ties these to
 * the scripted downloader and HTTP routes, so publish serves a channel's archive and manifest. It
 * also installs files straight into the models folder and reads back logs, the keychain anchor,
 * installed files and telemetry phases. The checker is created lazily on first use, and its status
 * changes are recorded from then on.
 */
#include "model_test_support.h"

#include "models/manifest_signing.h"

#include "runtime/hash.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fl::test {

namespace fs = std::filesystem;

// Makes a fresh key pair for each instance; a null result throws so no test runs without a key.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("key generation failed");
}
SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Ed25519 public keys are 32 raw bytes, base64-encoded here for the bundle info.
std::string SigningKey::publicKeyBase64() const {
    Bytes raw(32);
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw.data(), &len);
    return base64Encode(raw);
}

// Ed25519 signs the message in one pass, so no digest is named and the whole data goes to
// EVP_DigestSign; the signature is 64 bytes.
Bytes SigningKey::sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
}

std::string zipBytes(const std::vector<ArchiveEntry>& entries) {
    // The archive is written into a fixed buffer of 1 << 22 bytes (4 MiB), then trimmed to the
    // bytes used.
    std::string out(1 << 22, '\0');
    std::size_t used = 0;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(a.get());
    // One byte per last block stops libarchive padding the output to a full block, so used is the
    // zip's true length.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("zip open failed");
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        // A symlink entry stores content as its target and carries no data. Directories also have
        // size 0, and only regular files with content get data written.
        if (e.symlink) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_size(entry.get(), 0);
        } else if (e.directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            archive_entry_set_size(entry.get(), 0);
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(a.get(), entry.get());
        if (!e.symlink && !e.directory && !e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
    }
    archive_write_close(a.get());
    out.resize(used);
    return out;
}

std::string ModelFiles::modelInfoJson() const {
    // nlohmann::json keeps object keys sorted, so equal values always dump to the same bytes. The
    // SHA-256 anchors in the tests rely on this.
    nlohmann::json info{{"version", version}, {"channel", channel}};
    if (withFilesManifest) {
        // Each key is the file's path inside the archive. Each value is the SHA-256 hex of the
        // bytes that entries() and installDirectly write for that file.
        info["files"] = {{"models/secrets/onnx/label2id.json", sha256Hex(labels)},
                         {"models/secrets/onnx/model_fp32.onnx", sha256Hex(model)}};
    }
    return info.dump(2);
}

std::vector<ArchiveEntry> ModelFiles::entries() const {
    // Directories come before the files inside them, all under the archive's top-level models/
    // folder.
    return {{"models/", "", false, true},
            {"models/model_info.json", modelInfoJson()},
            {"models/secrets/", "", false, true},
            {"models/secrets/onnx/", "", false, true},
            {"models/secrets/onnx/label2id.json", labels},
            {"models/secrets/onnx/model_fp32.onnx", model}};
}

// The URL is recorded before any failure, so failed attempts count in requested, and a scripted
// failure wins over a served file. Progress always runs 0.25, 0.5, 0.75, 1.0 before the file is
// written.
Task<void> FakeDownloader::download(std::string url, fs::path destination, std::function<void(double)> onProgress) {
    requested.push_back(url);
    if (auto f = failures_.find(url); f != failures_.end()) throw std::runtime_error(f->second);
    auto file = files_.find(url);
    if (file == files_.end()) throw std::runtime_error("no such file: " + url);
    for (double q : {0.25, 0.5, 0.75, 1.0}) onProgress(q);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out << file->second;
    co_return;
}

// The world key's public half is placed in the bundle info under FLModelVerificationKey. Tests
// sign with another SigningKey to get signatures that do not match it.
ModelWorld::ModelWorld() {
    sim.bundle.setInfo("FLModelVerificationKey", key.publicKeyBase64());
    sim.bundle.setInfo("CFBundleShortVersionString", std::string("1.0.0"));
}

ModelWorld::~ModelWorld() {
    // The subscription goes first because its callback pushes into this world's statuses. Then the
    // checker is destroyed and the executor drained of what remains.
    statusSubscription_.reset();
    checker_.reset();
    ex.runUntilIdle();
}

// Built on the first call from the world's doubles and simulated platform. statuses is cleared
// after the first idle run, so only changes caused by a test's own calls are recorded.
ModelUpdateChecker& ModelWorld::checker() {
    if (!checker_) {
        checker_ = std::make_unique<ModelUpdateChecker>(ModelUpdateCheckerDeps{
            ex, nullptr, http, downloader, sim.paths, sim.settings, sim.bundle, keychain, telemetry, localLog, console,
            &sim.crossProcess, STORE});
        checker_->setDelegate(delegate);
        statusSubscription_ = checker_->updateStatus().subscribe([this](const ModelUpdateStatus& s) { statuses.push_back(s); });
        ex.runUntilIdle();
        statuses.clear();
    }
    return *checker_;
}

std::string ModelWorld::manifestXml(const std::string& version, const std::string& url, const Bytes& signature,
                                    const std::string& sha256, const std::string& minAppVersion,
                                    const std::string& channel) const {
    // The ManifestSignature is always made with the world key over modelManifestSigningText,
    // whichever key signed the archive. It is left out when signEntries is false.
    return "<ModelManifest>\n  <Channel name=\"" + channel + "\">\n    <Version>" + version +
           "</Version>\n    <DownloadURL>" + url + "</DownloadURL>\n    <Signature>" + base64Encode(signature) +
           "</Signature>\n    <SHA256>" + sha256 + "</SHA256>\n    <MinAppVersion>" + minAppVersion +
           "</MinAppVersion>\n" +
           (signEntries ? "    <ManifestSignature>" +
                              base64Encode(key.sign(modelManifestSigningText(channel, version, sha256, minAppVersion))) +
                              "</ManifestSignature>\n"
                        : std::string()) +
           "  </Channel>\n</ModelManifest>\n";
}

void ModelWorld::publish(const ModelFiles& files, const std::string& minAppVersion, const SigningKey* signer,
                         std::optional<std::string> archiveOverride, const std::string& channel) {
    // For version 1.0 on stable, the archive is served at STORE followed by
    // /ferrowline-models/stable/model-1.0.zip, and the manifest is routed at MANIFEST_PATH.
    // archiveOverride lets the served bytes differ from files, while the signature and digest
    // still cover what is served. Republishing replaces both.
    const std::string bytes = archiveOverride ? *archiveOverride : files.archive();
    const std::string url = std::string(STORE) + "/ferrowline-models/" + channel + "/model-" + files.version + ".zip";
    downloader.serve(url, bytes);
    const Bytes signature = (signer ? *signer : key).sign(bytes);
    http.route("/ferrowline-models/" + channel + "/manifest.xml",
               ScriptedReply::status(200, manifestXml(files.version, url, signature, sha256Hex(bytes), minAppVersion, channel)));
}

// Writes the three files but no anchor or floor item, so tests seed those in the keychain
// themselves.
void ModelWorld::installDirectly(const ModelFiles& files) {
    const fs::path base = modelsDir();
    fs::create_directories(base / "secrets" / "onnx");
    std::ofstream(base / "model_info.json") << files.modelInfoJson();
    std::ofstream(base / "secrets" / "onnx" / "label2id.json") << files.labels;
    std::ofstream(base / "secrets" / "onnx" / "model_fp32.onnx") << files.model;
}

std::vector<std::string> ModelWorld::logLines() {
    localLog.flush();
    std::vector<std::string> lines;
    std::ifstream in(localLog.logFileURL());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// For a WARN line, the split at the first closing bracket and space gives level [WARN] and the
// rest as text. A log line matches when it contains the level followed by [ModelUpdate] and ends
// with a closing parenthesis, a space and the whole text.
bool ModelWorld::logged(const std::string& levelAndText) {
    // "[WARN] text" matches "... [WARN] [ModelUpdate] (pid:N) text".
    const auto close = levelAndText.find("] ");
    const std::string level = levelAndText.substr(0, close + 1);
    const std::string text = levelAndText.substr(close + 2);
    for (const auto& line : logLines()) {
        if (line.find(level + " [ModelUpdate]") != std::string::npos && line.ends_with(") " + text)) return true;
    }
    return false;
}

std::optional<std::string> ModelWorld::anchor() {
    return sim.keychain.itemValue(
        KeychainQuery{"FerrowModelInfoHash", std::string(KeychainHelper::SERVICE), keychain.accessGroup(), false});
}

// Returns nullopt when the file cannot be opened, so a missing file compares unequal to any
// expected content.
std::optional<std::string> ModelWorld::installedFile(const std::string& relative) {
    std::ifstream in(modelsDir() / relative, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Phases come back in report order, one per report, empty ones included.
std::vector<std::string> ModelWorld::telemetryPhases() const {
    std::vector<std::string> phases;
    for (const auto& r : telemetry.reports()) phases.push_back(r.phase);
    return phases;
}

}  // namespace fl::test
