/*
 * Drives the server's model-publishing command and the model store it serves over HTTP.
 * ModelStoreTest makes a fresh signing key in SetUp and keeps the public key that keygen prints.
 * archive writes a small zip with an info file and weights, and publish runs the publish admin
 * command on it with that key. Tests fetch the manifest, pull fields out with element, and check
 * the hash and Ed25519 signature against the archive bytes. Other tests reject unsafe or
 * incomplete archives, refuse to republish a version, and expect 404 outside the channel folders.
 */
#include "server_fixture.h"
#include "zip_builder.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"

#include <openssl/evp.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fl::test {
namespace {

// Reads in binary mode so the bytes match the downloaded body and the hash input exactly.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the text of the first element called name that has no nested tags, or an empty string
// when none matches.
std::string element(const std::string& xml, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return {};
    return m[1].str();
}

// Returns false on bad base64, an unusable key or a failed init rather than throwing. Ed25519
// verifies the whole message in one call, so no digest is passed.
bool verifyEd25519(const std::string& publicKeyB64, const std::string& signatureB64, const std::string& data) {
    const auto pub = base64Decode(publicKeyB64);
    const auto sig = base64Decode(signatureB64);
    if (!pub || !sig) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

class ModelStoreTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        keyFile = temp.path() / "signing.pem";
        auto keygen = runServerCommand({"model", "keygen", "--out", keyFile.string()});
        ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
        // The key is the last space-separated word of keygen's output, and its final character
        // (the line feed) is dropped.
        publicKey = keygen.out.substr(keygen.out.rfind(' ') + 1);
        publicKey.pop_back();  // line feed
    }

    std::filesystem::path archive(const std::string& version, const std::string& name = "model.zip",
                                  std::vector<ZipEntry> extra = {}) {
        const auto path = temp.path() / name;
        // The version goes into both the info file and the weights, so two versions give different
        // archive bytes.
        std::vector<ZipEntry> entries{
            {"models/model_info.json", R"({"version":")" + version + R"(","channel":"stable","files":{}})"},
            {"models/model.onnx", "weights " + version}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        writeZip(path, entries);
        return path;
    }

    CommandResult publish(const std::filesystem::path& zip, std::vector<std::string> more = {}) {
        // Extra arguments come after the fixed channel, archive and key arguments.
        std::vector<std::string> args{"model", "publish", "--channel", "stable", zip.string(), "--signing-key", keyFile.string()};
        args.insert(args.end(), more.begin(), more.end());
        return admin(args);
    }

    std::filesystem::path keyFile;
    std::string publicKey;
};

TEST_F(ModelStoreTest, PublishWritesASignedManifestWhoseArchiveDownloadsIntact) {
    const auto zip = archive("2.10", "model.zip");
    auto published = publish(zip, {"--min-app-version", "0.1.0"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // 44 characters is the base64 length of a 32-byte Ed25519 public key, so only the key is
    // compared and any trailing line feed is ignored.
    EXPECT_EQ(publicKey, runServerCommand({"model", "pubkey", "--signing-key", keyFile.string()}).out.substr(0, 44));

    auto res = get("/ferrowline-models/stable/manifest.xml", "");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto& xml = res->body;
    EXPECT_NE(xml.find("<Channel name=\"stable\">"), std::string::npos) << xml;
    EXPECT_EQ(element(xml, "Version"), "2.10");
    EXPECT_EQ(element(xml, "MinAppVersion"), "0.1.0");
    const auto bytes = readAll(zip);
    EXPECT_EQ(element(xml, "SHA256"), sha256Hex(bytes));
    EXPECT_TRUE(verifyEd25519(publicKey, element(xml, "Signature"), bytes)) << "signature over the whole archive";
    const auto url = element(xml, "DownloadURL");
    // Without --base-url the download link is built from the server's own base URL.
    EXPECT_EQ(url, server->baseUrl() + "/ferrowline-models/stable/model-2.10.zip");

    // Strips the base URL, because get takes a path on the fixture's server.
    auto download = get(url.substr(server->baseUrl().size()), "");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, bytes);
}

TEST_F(ModelStoreTest, APublishedVersionReplacesTheManifestAndAnExplicitBaseUrlIsKept) {
    ASSERT_EQ(publish(archive("1.0", "a.zip")).exitCode, 0);
    // The trailing slash in the base URL must not produce a double slash in the DownloadURL.
    ASSERT_EQ(publish(archive("1.1", "b.zip"), {"--base-url", "https://models.example.test/"}).exitCode, 0);
    const auto xml = get("/ferrowline-models/stable/manifest.xml", "")->body;
    EXPECT_EQ(element(xml, "Version"), "1.1");
    EXPECT_EQ(element(xml, "DownloadURL"), "https://models.example.test/ferrowline-models/stable/model-1.1.zip");
    EXPECT_EQ(get("/ferrowline-models/stable/model-1.0.zip", "")->status, 200) << "older archives stay downloadable";
}

TEST_F(ModelStoreTest, UnsafeOrIncompleteArchivesAreNotPublished) {
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::vector<std::string> args;
        std::string problem;
    };
    // Each case must make publish exit 1 with its problem text on stderr. The entry flagged true
    // in link.zip is expected to be reported as not a plain file.
    const std::vector<Case> cases{
        {"dotdot.zip", {{"models/model_info.json", R"({"version":"3","channel":"stable"})"}, {"models/../../evil", "x"}}, {}, "unsafe entry"},
        {"abs.zip", {{"models/model_info.json", R"({"version":"3","channel":"stable"})"}, {"/etc/evil", "x"}}, {}, "unsafe entry"},
        {"link.zip", {{"models/model_info.json", R"({"version":"3","channel":"stable"})"}, {"models/link", "/etc/passwd", true}}, {}, "not a plain file"},
        {"noinfo.zip", {{"models/model.onnx", "w"}}, {}, "no models/model_info.json"},
        {"badinfo.zip", {{"models/model_info.json", R"({"channel":"stable"})"}}, {}, "\"version\""},
        {"mismatch.zip", {{"models/model_info.json", R"({"version":"3","channel":"stable"})"}}, {"--version", "4"}, "differs"},
    };
    for (const auto& c : cases) {
        const auto path = temp.path() / c.name;
        writeZip(path, c.entries);
        auto r = publish(path, c.args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << c.name << ": " << r.err;
    }
    // None of the rejected archives may leave a manifest behind.
    EXPECT_EQ(get("/ferrowline-models/stable/manifest.xml", "")->status, 404) << "no manifest was written";
}

TEST_F(ModelStoreTest, APublishedVersionCannotBeSwappedForOtherBytes) {
    ASSERT_EQ(publish(archive("5.0", "one.zip")).exitCode, 0);
    auto other = temp.path() / "two.zip";
    // Reuses version 5.0 with different contents, so the version number alone must block the
    // publish.
    writeZip(other, {{"models/model_info.json", R"({"version":"5.0","channel":"stable"})"}, {"models/x", "different"}});
    auto r = publish(other);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("already published"), std::string::npos) << r.err;
}

TEST_F(ModelStoreTest, StorePathsOutsideTheChannelFoldersAre404) {
    ASSERT_EQ(publish(archive("1.0")).exitCode, 0);
    // Covers an unknown channel, a temporary sibling of the manifest, encoded and plain traversal,
    // and an unpublished zip name.
    for (const std::string path : {"/ferrowline-models/nochannel/manifest.xml", "/ferrowline-models/stable/manifest.xml.tmp",
                                   "/ferrowline-models/stable/..%2f..%2fferrowline-server.sqlite",
                                   "/ferrowline-models/../ferrowline-server.sqlite", "/ferrowline-models/stable/other.zip"}) {
        auto res = get(path, "");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path;
    }
    // keyFile already exists from SetUp, so keygen must fail rather than replace it.
    EXPECT_EQ(runServerCommand({"model", "keygen", "--out", keyFile.string()}).exitCode, 1) << "never overwrites a key";
}

}  // namespace
}  // namespace fl::test
