/*
 * Runs SecureSecretSharing::createSecret against an in-memory pasteboard and a scripted backend on
 * a VirtualExecutor. createSecret seals the text, POSTs a three-field JSON body to the
 * secret-shares endpoint, reads document_id from the answer, builds a dashboard link with the key
 * after '#', and puts that link on the pasteboard. The tests open the upload with the key taken
 * from the link, confirm that only the key's SHA-256 hash leaves the process, and check that every
 * failure, whether before or after the upload, leaves the pasteboard text as it was.
 */
#include "secure_share/secret_encryption.h"
#include "secure_share/secure_secret_sharing.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"

#include "runtime/async.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {
namespace {

// Keeps the text in memory; every clear or set bumps changes, which changeCount reports.
class MemoryPasteboard : public Pasteboard {
public:
    std::optional<std::string> text;
    std::int64_t changes = 0;
    std::int64_t clearContents() override {
        text.reset();
        return ++changes;
    }
    bool setString(const std::string& t) override {
        text = t;
        ++changes;
        return true;
    }
    std::optional<std::string> string() override { return text; }
    std::int64_t changeCount() override { return changes; }
};

// Records every request; hasUrl false makes endpoint return nullopt, and answer supplies the reply
// body or throws to make the request fail.
class ScriptedShareBackend : public SecretShareBackend {
public:
    struct Call {
        std::string url, method;
        std::optional<std::string> body;
    };
    std::vector<Call> calls;
    bool hasUrl = true;
    std::function<std::string()> answer = [] { return std::string(R"({"document_id":"doc-42"})"); };

    std::optional<std::string> endpoint(std::string_view path) const override {
        if (!hasUrl) return std::nullopt;
        return "http://api.test/api/" + std::string(path);
    }
    std::string dashboardBase() const override { return "https://dash.test"; }
    // Never suspends, so a single runUntilIdle finishes the whole createSecret.
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override {
        calls.push_back({std::move(url), std::move(method), std::move(body)});
        co_return answer();
    }
};

class SharingServiceTest : public ::testing::Test {
protected:
    // Runs createSecret to its end; the link, or the error it threw.
    TaskHandle<std::string> create(const std::string& secret) {
        // runUntilIdle drains every posted item; because the backend never waits, the handle is
        // done afterwards.
        auto handle = spawn(ex_, service_.createSecret(secret));
        ex_.runUntilIdle();
        return handle;
    }

    VirtualExecutor ex_;
    MemoryPasteboard pasteboard_;
    ScriptedShareBackend backend_;
    // The service holds the backend and pasteboard declared above, so both are constructed before
    // it and destroyed after it.
    SecureSecretSharing service_{backend_, pasteboard_};
};

TEST_F(SharingServiceTest, TheLinkCarriesTheDocumentAndTheKeyThatOpensTheUploadedCiphertext) {
    auto handle = create("db password: p@ss w0rd ✓");
    ASSERT_TRUE(handle.done());
    const std::string link = handle.get();

    ASSERT_EQ(backend_.calls.size(), 1u);
    EXPECT_EQ(backend_.calls[0].url, "http://api.test/api/secret-shares");
    EXPECT_EQ(backend_.calls[0].method, "POST");
    const auto body = nlohmann::json::parse(*backend_.calls[0].body);
    // Exactly three fields: ciphertext, iv and verifier, with no room for the key.
    ASSERT_EQ(body.size(), 3u);

    const std::string prefix = "https://dash.test/secret-share/doc-42#";
    ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
    EXPECT_EQ(std::count(link.begin(), link.end(), '#'), 1);
    // The key is everything after the one '#', and it must open the ciphertext that was uploaded.
    const std::string key = link.substr(prefix.size());
    EXPECT_EQ(key.size(), 44u);
    const auto opened = CryptoProvider::decrypt(body.at("ciphertext").get<std::string>(),
                                                body.at("iv").get<std::string>(), key);
    ASSERT_TRUE(std::holds_alternative<std::string>(opened));
    EXPECT_EQ(std::get<std::string>(opened), "db password: p@ss w0rd ✓");
    EXPECT_EQ(pasteboard_.text, link);
    // The key is never sent: only its hash, which the page checks before the share is used up.
    const auto verifier = body.at("verifier").get<std::string>();
    // 64 hex characters are the 32-byte SHA-256 digest.
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(verifier, shareKeyVerifier(key));
    EXPECT_EQ(body.dump().find(key), std::string::npos);
    const auto raw = base64Decode(key);
    ASSERT_TRUE(raw);
    // The hash is taken over the decoded key bytes, not over their base64 text.
    EXPECT_EQ(verifier, sha256Hex(std::span<const std::uint8_t>(raw->data(), raw->size())));
}

TEST_F(SharingServiceTest, EveryCallUsesItsOwnKeyAndNonceAndAnEmptySecretIsSharedToo) {
    const std::string first = create("same").get();
    const std::string second = create("same").get();
    const std::string empty = create("").get();
    ASSERT_EQ(backend_.calls.size(), 3u);
    const auto a = nlohmann::json::parse(*backend_.calls[0].body);
    const auto b = nlohmann::json::parse(*backend_.calls[1].body);
    EXPECT_NE(a.at("ciphertext"), b.at("ciphertext"));
    EXPECT_NE(a.at("iv"), b.at("iv"));
    // Comparing from the '#' onwards compares the keys of the two links.
    EXPECT_NE(first.substr(first.find('#')), second.substr(second.find('#')));
    // An empty secret still yields a complete link with a key fragment.
    EXPECT_NE(empty.find('#'), std::string::npos);
}

TEST_F(SharingServiceTest, FailuresLeaveTheClipboardAlone) {
    struct Case {
        const char* name;
        std::function<void(ScriptedShareBackend&)> setUp;
        std::string secret;
        bool uploads;
    };
    const std::vector<Case> cases = {
        {"answer without document_id", [](auto& b) { b.answer = [] { return std::string(R"({"id":"x"})"); }; }, "s", true},
        {"document_id not a string", [](auto& b) { b.answer = [] { return std::string(R"({"document_id":7})"); }; }, "s", true},
        {"answer not JSON", [](auto& b) { b.answer = [] { return std::string("<html>"); }; }, "s", true},
        {"backend error passes through", [](auto& b) { b.answer = []() -> std::string { throw std::runtime_error("HTTP 500"); }; }, "s", true},
        {"no URL", [](auto& b) { b.hasUrl = false; }, "s", false},
        {"text that is not UTF-8", [](auto&) {}, std::string("\xff\xfe", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend per case keeps calls per case; the shared pasteboard is reset just
        // below.
        ScriptedShareBackend backend;
        c.setUp(backend);
        SecureSecretSharing service(backend, pasteboard_);
        pasteboard_.text = "what the user copied";
        auto handle = spawn(ex_, service.createSecret(c.secret));
        ex_.runUntilIdle();
        ASSERT_TRUE(handle.done());
        EXPECT_TRUE(handle.failed());
        EXPECT_EQ(pasteboard_.text, "what the user copied");
        // The no-URL and non-UTF-8 cases fail before any request is made; the rest fail only after
        // one upload.
        EXPECT_EQ(backend.calls.size(), c.uploads ? 1u : 0u);
    }
}

}  // namespace
}  // namespace fl
