#include "server_fixture.h"

#include "runtime/bytes.h"
#include "secure_share/secret_encryption.h"

#include <unistd.h>

namespace fl::test {
namespace {

using nlohmann::json;

CryptoProvider::Sealed seal(const std::string& secret) {
    auto sealed = CryptoProvider::encrypt(secret);
    return std::get<CryptoProvider::Sealed>(sealed);
}

TEST_F(ServerTest, AShareIsReadOnceWithoutABearerThenIsGone) {
    const auto sealed = seal("hunter2");
    auto created = postJson("/api/secret-shares", json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201);
    const auto id = bodyOf(created)["document_id"].get<std::string>();
    EXPECT_EQ(id.size(), 22u) << "128 random bits, URL-safe";
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    auto first = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const auto body = bodyOf(first);
    EXPECT_EQ(body, (json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}})) << "the key is never stored";
    auto plain = CryptoProvider::decrypt(body["ciphertext"].get<std::string>(), body["iv"].get<std::string>(), sealed.key);
    EXPECT_EQ(std::get<std::string>(plain), "hunter2");

    auto second = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 404);
    EXPECT_TRUE(bodyOf(second)["error"].is_string());
}

TEST_F(ServerTest, DistinctSharesGetDistinctIdsAndUnknownIdsAre404) {
    const auto sealed = seal("x");
    const json body{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}};
    const auto a = bodyOf(postJson("/api/secret-shares", body))["document_id"];
    const auto b = bodyOf(postJson("/api/secret-shares", body))["document_id"];
    EXPECT_NE(a, b);
    for (const std::string id : {"AAAAAAAAAAAAAAAAAAAAAA", "short", "../../etc/passwd", "%00"})
        EXPECT_EQ(get("/api/secret-shares/" + id, "")->status, 404) << id;
}

TEST_F(ServerTest, ShareUploadsAreCheckedForShapeAndSize) {
    const auto sealed = seal("x");
    const std::vector<json> bad{
        {{"iv", sealed.iv}},
        {{"ciphertext", sealed.ciphertext}},
        {{"ciphertext", "not base64!"}, {"iv", sealed.iv}},
        {{"ciphertext", base64Encode(Bytes(8, 1))}, {"iv", sealed.iv}},
        {{"ciphertext", sealed.ciphertext}, {"iv", base64Encode(Bytes(16, 1))}},
        {{"ciphertext", sealed.ciphertext}, {"iv", 12}},
        {{"ciphertext", base64Encode(Bytes(70 * 1024, 1))}, {"iv", sealed.iv}},
    };
    for (const auto& body : bad) {
        auto res = postJson("/api/secret-shares", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body.dump().substr(0, 120);
    }
}

class SharePageTest : public ServerTest {
protected:
    void SetUp() override {
        if (::access(FL_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        ServerTest::SetUp();
    }

    // What the page shows once its script has run, as the browser's DOM.
    std::string visit(const std::string& url) {
        TempDir profile;
        auto r = runProgram(FL_CHROMIUM,
                            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=10000",
                             "--dump-dom", url},
                            90);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    std::string share(const std::string& secret, std::string* key) {
        const auto sealed = seal(secret);
        *key = sealed.key;
        auto res = postJson("/api/secret-shares", json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}});
        return bodyOf(res)["document_id"].get<std::string>();
    }
};

TEST_F(SharePageTest, ALinkMadeByOurEncryptionOpensOnceInTheBrowser) {
    const std::string secret = "sk_live_<b>&\"42\" – ключ 🔑";
    std::string key;
    const auto id = share(secret, &key);
    const auto link = makeSecretShareLink(server->baseUrl(), id, key);
    ASSERT_EQ(link.substr(link.find('#') + 1), key);

    const auto firstVisit = visit(link);
    EXPECT_NE(firstVisit.find("data-state=\"shown\""), std::string::npos) << firstVisit;
    EXPECT_NE(firstVisit.find("sk_live_&lt;b&gt;&amp;\"42\" – ключ 🔑"), std::string::npos)
        << "the plaintext is shown as text, never as markup:\n" << firstVisit;

    const auto secondVisit = visit(link);
    EXPECT_NE(secondVisit.find("data-state=\"gone\""), std::string::npos) << secondVisit;
    EXPECT_NE(secondVisit.find("already been viewed or has expired"), std::string::npos);
    EXPECT_EQ(secondVisit.find("sk_live_"), std::string::npos);
}

TEST_F(SharePageTest, ALinkWithoutItsKeyLeavesTheShareUnopened) {
    std::string key;
    const auto id = share("keep me", &key);
    const auto page = visit(server->baseUrl() + "/secret-share/" + id);
    EXPECT_NE(page.find("data-state=\"incomplete\""), std::string::npos) << page;
    // The share is still there for the complete link.
    auto res = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, SharePageForbidsInlineScriptAndNeverReceivesTheKey) {
    auto res = get("/secret-share/AAAAAAAAAAAAAAAAAAAAAA", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    auto script = get("/static/secret-share.js", "");
    ASSERT_TRUE(script);
    EXPECT_NE(script->body.find("AES-GCM"), std::string::npos);
    EXPECT_NE(script->body.find("location.hash"), std::string::npos);
}

}  // namespace
}  // namespace fl::test
