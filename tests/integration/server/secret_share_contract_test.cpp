/*
 * Exercises the secret-share endpoints of a live server through the ServerTest fixture: uploads of
 * locally sealed ciphertext and IV, one-time reads, optional verifier checks, upload validation
 * and the share page's headers. Shares are created with postJson, which carries the fixture's
 * bearer token, and read with get(..., ""), which sends no Authorization header at all.
 * CryptoProvider seals the plaintext in the test and the test keeps the key, so a read is proven
 * correct by decrypting the returned body with that key. A read consumes the share, so the same id
 * answers 404 afterwards, as do ids that were never issued.
 */
#include "server_fixture.h"

#include "runtime/bytes.h"
#include "secure_share/secret_encryption.h"

namespace fl::test {
namespace {

using nlohmann::json;

// Unwraps the success alternative of encrypt's variant result; std::get throws
// std::bad_variant_access if the other alternative came back, which fails the test instead of
// letting it go on with no ciphertext.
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
    // 16 random bytes in unpadded URL-safe base64 take 22 characters (128 bits / 6 bits per
    // character, rounded up); the next line checks that only that alphabet appears.
    EXPECT_EQ(id.size(), 22u) << "128 random bits, URL-safe";
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    // The empty second argument makes get send no Authorization header, so this read works without
    // being signed in.
    auto first = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const auto body = bodyOf(first);
    // Comparing the whole body means any field beyond ciphertext and iv, such as a key, fails the
    // test.
    EXPECT_EQ(body, (json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}})) << "the key is never stored";
    auto plain = CryptoProvider::decrypt(body["ciphertext"].get<std::string>(), body["iv"].get<std::string>(), sealed.key);
    EXPECT_EQ(std::get<std::string>(plain), "hunter2");

    // The first 200 used the share up, so the same id now answers 404 with a JSON error string.
    auto second = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 404);
    EXPECT_TRUE(bodyOf(second)["error"].is_string());
}

TEST_F(ServerTest, AShareWithAVerifierIsGivenOnlyForItsKeyAndAWrongOneLeavesIt) {
    // The upload below stores 64 upper-case 'A' characters, while every read sends 64 lower-case
    // 'a' characters.
    const std::string verifier(64, 'a');
    auto created = postJson("/api/secret-shares", json{{"ciphertext", std::string(24, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"},
                                                       {"verifier", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    const auto id = bodyOf(created)["document_id"].get<std::string>();
    // Three bad reads: no verifier, a 64-character verifier that differs, and one too short to be
    // a hash; each must get 403 with the "mistyped" text and must leave the share in place, since
    // the correct read afterwards still gets 200.
    for (const std::string& wrong : {std::string(), "?verifier=" + std::string(64, 'b'), std::string("?verifier=short")}) {
        auto res = get("/api/secret-shares/" + id + wrong, "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << wrong;
        EXPECT_NE(res->body.find("mistyped"), std::string::npos) << res->body;
    }
    auto right = get("/api/secret-shares/" + id + "?verifier=" + verifier, "");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << "upper-case hex was stored folded";
    // Once the right verifier has opened the share, repeating the same request finds it gone.
    EXPECT_EQ(get("/api/secret-shares/" + id + "?verifier=" + verifier, "")->status, 404);

    // A verifier that is not 64 hex characters is refused at upload with 400, and the error names
    // the field.
    auto bad = postJson("/api/secret-shares", json{{"ciphertext", std::string(24, 'A')}, {"iv", "AAAAAAAAAAAAAAAA"},
                                                   {"verifier", "not a hash"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_NE(bad->body.find("verifier"), std::string::npos) << bad->body;
}

TEST_F(ServerTest, DistinctSharesGetDistinctIdsAndUnknownIdsAre404) {
    const auto sealed = seal("x");
    const json body{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}};
    // The same body is uploaded twice and must still get two different ids.
    const auto a = bodyOf(postJson("/api/secret-shares", body))["document_id"];
    const auto b = bodyOf(postJson("/api/secret-shares", body))["document_id"];
    EXPECT_NE(a, b);
    // None of these ids was issued: a well-formed 22-character id, one of the wrong length, a
    // path-traversal string and a percent-encoded NUL; each must answer 404.
    for (const std::string id : {"AAAAAAAAAAAAAAAAAAAAAA", "short", "../../etc/passwd", "%00"})
        EXPECT_EQ(get("/api/secret-shares/" + id, "")->status, 404) << id;
}

TEST_F(ServerTest, ShareUploadsAreCheckedForShapeAndSize) {
    const auto sealed = seal("x");
    // Each body breaks one rule and takes its other parts from a real seal: no ciphertext, no iv,
    // ciphertext that is not base64, an 8-byte ciphertext, a 16-byte iv, an iv sent as a number,
    // and a 70 KiB ciphertext.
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
        // Only the first 120 characters of a failing body are printed, so the 70 KiB case doesn't
        // flood the message.
        EXPECT_EQ(res->status, 400) << body.dump().substr(0, 120);
    }
}

// Three rounds of HEAD on the API path (refused with 405) and HEAD and GET of the /secret-share
// page (200 each); the GET that follows still returns the share, proving none of them consumed it.
TEST_F(ServerTest, HeadOfTheShareAndLoadsOfItsPageNeverUseItUp) {
    const auto sealed = seal("still here");
    auto created = postJson("/api/secret-shares", json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}});
    const auto id = bodyOf(created)["document_id"].get<std::string>();
    auto c = server->client();
    for (int i = 0; i < 3; ++i) {
        auto head = c.Head(("/api/secret-shares/" + id).c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 405);
        EXPECT_EQ(c.Head(("/secret-share/" + id).c_str())->status, 200);
        EXPECT_EQ(c.Get(("/secret-share/" + id).c_str())->status, 200);
    }
    auto read = get("/api/secret-shares/" + id, "");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(bodyOf(read)["iv"], sealed.iv);
}

TEST_F(ServerTest, SharePageForbidsInlineScriptAndNeverReceivesTheKey) {
    // The page is served with 200 even for an id that was never issued.
    auto res = get("/secret-share/AAAAAAAAAAAAAAAAAAAAAA", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    auto script = get("/static/secret-share.js", "");
    ASSERT_TRUE(script);
    // The page script must use AES-GCM and read location.hash, the URL fragment, which browsers do
    // not put in requests, so the key never reaches the server.
    EXPECT_NE(script->body.find("AES-GCM"), std::string::npos);
    EXPECT_NE(script->body.find("location.hash"), std::string::npos);
}

}  // namespace
}  // namespace fl::test
