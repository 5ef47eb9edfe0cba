// The model archive as the agent receives it: packaged by tools/model/package_models.py from the
// committed models, opened with libarchive, its manifest hashes checked and its signature verified
// with OpenSSL's Ed25519 the way the agent verifies a download.

#include "runtime/bytes.h"
#include "runtime/hash.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fl {
namespace {

namespace fs = std::filesystem;

const std::string TOOLS = FL_MODEL_TOOLS_DIR;
const std::string SOURCE = TOOLS + "/models";

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

CommandResult run(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& a : argv) command += quoted(a) + " ";
    command += "2>&1 </dev/null";
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Entry name -> contents (folders map to empty contents), in archive order.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(a.get());
    std::vector<std::pair<std::string, std::string>> entries;
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        ADD_FAILURE() << "archive does not open: " << archive_error_string(a.get());
        return entries;
    }
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        std::string contents;
        char buffer[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a.get());
        entries.emplace_back(archive_entry_pathname(entry), std::move(contents));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a.get());
    return entries;
}

// How the agent checks a downloaded archive: a raw 32-byte public key and a raw 64-byte signature.
bool verifyEd25519(const Bytes& publicKey, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

class ModelPackaging : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fl-model-packaging-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A fresh development key pair from make_dev_key.sh; returns the private key's path.
    std::string makeKey(const std::string& name, Bytes* publicKey = nullptr) {
        const fs::path out = dir_ / name;
        const CommandResult r = run({"sh", TOOLS + "/make_dev_key.sh", out.string()});
        EXPECT_EQ(r.status, 0) << r.output;
        std::string b64 = readFile(out / "model-signing.pub.b64");
        while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
        auto raw = base64Decode(b64);
        EXPECT_TRUE(raw && raw->size() == 32) << "public key file: " << b64;
        if (publicKey && raw) *publicKey = *raw;
        return (out / "model-signing.pem").string();
    }

    CommandResult package(const std::string& key, const fs::path& out, const std::string& source = SOURCE,
                          const std::string& version = "1.4.0") {
        return run({FL_MODEL_PYTHON, TOOLS + "/package_models.py", "--source", source, "--version", version,
                    "--channel", "beta", "--key", key, "--out", out.string()});
    }

    fs::path dir_;
};

TEST_F(ModelPackaging, ArchiveHoldsTheModelsAndAManifestWhoseHashesMatch) {
    const std::string key = makeKey("key");
    const fs::path out = dir_ / "dist";
    const CommandResult r = package(key, out);
    ASSERT_EQ(r.status, 0) << r.output;

    const auto entries = readZip(readFile(out / "models-1.4.0.zip"));
    std::map<std::string, std::string> files;
    for (const auto& [name, contents] : entries) {
        EXPECT_EQ(name.rfind("models/", 0), 0u) << "entry outside models/: " << name;
        if (name.back() != '/') files[name] = contents;
    }
    std::set<std::string> names;
    for (const auto& [name, contents] : files) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"models/model_info.json", "models/secrets/onnx/label2id.json",
                                            "models/secrets/onnx/model_fp32.onnx"}));

    const auto info = nlohmann::json::parse(files["models/model_info.json"]);
    EXPECT_EQ(info.at("version"), "1.4.0");
    EXPECT_EQ(info.at("channel"), "beta");
    ASSERT_EQ(info.at("files").size(), 2u);
    for (const std::string path : {"models/secrets/onnx/label2id.json", "models/secrets/onnx/model_fp32.onnx"}) {
        const std::string archived = files[path];
        // The archived bytes are the committed model, and the manifest names their lower-case hash.
        EXPECT_EQ(archived, readFile(SOURCE + path.substr(std::string("models").size()))) << path;
        EXPECT_EQ(info.at("files").at(path).get<std::string>(), sha256Hex(archived)) << path;
    }
    EXPECT_EQ(nlohmann::json::parse(files["models/secrets/onnx/label2id.json"]).size(), 3u);
}

TEST_F(ModelPackaging, SignatureVerifiesWithTheMatchingKeyAndNothingElse) {
    Bytes publicKey, otherPublicKey;
    const std::string key = makeKey("key", &publicKey);
    makeKey("other", &otherPublicKey);
    const fs::path out = dir_ / "dist";
    const CommandResult r = package(key, out);
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string archive = readFile(out / "models-1.4.0.zip");
    const std::string signature = readFile(out / "models-1.4.0.zip.sig");
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifyEd25519(publicKey, archive, signature));
    EXPECT_FALSE(verifyEd25519(otherPublicKey, archive, signature));
    for (std::size_t at : {std::size_t{0}, archive.size() / 2, archive.size() - 1}) {
        std::string changed = archive;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(verifyEd25519(publicKey, changed, signature)) << "byte " << at << " changed";
    }

    // What a model store publishes: Base64 of the same signature and the archive's hex SHA-256.
    const auto summary = nlohmann::json::parse(readFile(out / "models-1.4.0.zip.json"));
    EXPECT_EQ(summary.at("sha256"), sha256Hex(archive));
    const auto published = base64Decode(summary.at("signature").get<std::string>());
    ASSERT_TRUE(published);
    EXPECT_EQ(toString(*published), signature);
    EXPECT_NE(r.output.find(summary.at("signature").get<std::string>()), std::string::npos) << r.output;
}

TEST_F(ModelPackaging, SameInputsGiveTheSameBytes) {
    const std::string key = makeKey("key");
    // The same files with other modification times: only contents may reach the archive.
    const fs::path copy = dir_ / "copy";
    fs::create_directories(copy / "secrets/onnx");
    for (const char* name : {"secrets/onnx/label2id.json", "secrets/onnx/model_fp32.onnx"}) {
        fs::copy_file(SOURCE + "/" + name, copy / name);
        fs::last_write_time(copy / name, fs::last_write_time(copy / name) - std::chrono::hours(24 * 365 * 5));
    }
    ASSERT_EQ(package(key, dir_ / "a").status, 0);
    ASSERT_EQ(package(key, dir_ / "b", copy.string()).status, 0);
    EXPECT_EQ(readFile(dir_ / "a/models-1.4.0.zip"), readFile(dir_ / "b/models-1.4.0.zip"));
    EXPECT_EQ(readFile(dir_ / "a/models-1.4.0.zip.sig"), readFile(dir_ / "b/models-1.4.0.zip.sig"));
}

TEST_F(ModelPackaging, RefusesBadInputsWithAClearMessageAndWritesNothing) {
    const std::string key = makeKey("key");
    // A source without the model file.
    const fs::path partial = dir_ / "partial";
    fs::create_directories(partial / "secrets/onnx");
    fs::copy_file(SOURCE + "/secrets/onnx/label2id.json", partial / "secrets/onnx/label2id.json");
    // Keys that cannot sign: not a key at all, and a key of another algorithm.
    writeFile(dir_ / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "x25519", "-out", (dir_ / "x25519.pem").string()}).status, 0);
    // An output path that is a file, not a folder.
    writeFile(dir_ / "occupied", "x");

    struct Case {
        const char* what;
        std::string source, key;
        fs::path out;
        const char* message;
        std::string version = "1.4.0";
    };
    const Case cases[] = {
        {"missing model file", partial.string(), key, dir_ / "o1", "missing source file"},
        {"missing key file", SOURCE, (dir_ / "absent.pem").string(), dir_ / "o2", "signing key not found"},
        {"unreadable key", SOURCE, (dir_ / "garbage.pem").string(), dir_ / "o3", "cannot read signing key"},
        {"not an Ed25519 key", SOURCE, (dir_ / "x25519.pem").string(), dir_ / "o4", "not an Ed25519 private key"},
        {"output is a file", SOURCE, key, dir_ / "occupied", "cannot write to output folder"},
        // The version names the archive: it must not reach outside the output folder.
        {"version with a path", SOURCE, key, dir_ / "o5", "version", "../../escaped"},
    };
    for (const Case& c : cases) {
        const CommandResult r = package(c.key, c.out, c.source, c.version);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
        EXPECT_FALSE(fs::exists(c.out / ("models-" + c.version + ".zip"))) << c.what;
    }
}

}  // namespace
}  // namespace fl
