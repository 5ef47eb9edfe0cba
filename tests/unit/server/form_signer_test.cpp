#include "server/form_signer.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

struct FormSignerTest : test::StoreFixture, ::testing::Test {
    FormSigner signer{*db, clock()};
};

TEST_F(FormSignerTest, AFormTokenHoldsOnlyForItsOwnCookieAndForItsLifetime) {
    const auto token = signer.formToken("cookie-a");
    EXPECT_TRUE(signer.checkFormToken(token, "cookie-a", 3600s));

    // A client may pick any cookie and field it likes; only a pair the server made matches.
    EXPECT_FALSE(signer.checkFormToken("same", "same", 3600s));
    EXPECT_FALSE(signer.checkFormToken(token, "cookie-b", 3600s));
    EXPECT_FALSE(signer.checkFormToken(token, "", 3600s));
    std::string tampered = token;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_FALSE(signer.checkFormToken(tampered, "cookie-a", 3600s));
    // Moving the issue time forward breaks the signature rather than extending the life.
    const auto dot = token.find('.');
    const auto later = std::to_string(std::stoll(token.substr(0, dot)) + 3'000'000) + token.substr(dot);
    EXPECT_FALSE(signer.checkFormToken(later, "cookie-a", 3600s));

    advance(3601s);
    EXPECT_FALSE(signer.checkFormToken(token, "cookie-a", 3600s)) << "expired";
}

TEST_F(FormSignerTest, TheSecretIsSharedThroughTheDatabaseAndNotGuessable) {
    // A second instance on the same database checks what the first signed.
    FormSigner other(*db, clock());
    EXPECT_TRUE(other.checkFormToken(signer.formToken("c"), "c", 60s));
    const auto device = signer.deviceCookie("alice");
    EXPECT_TRUE(other.checkDeviceCookie(device, "alice"));

    // Another database, another secret.
    test::StoreFixture elsewhere;
    FormSigner stranger(*elsewhere.db, clock());
    EXPECT_FALSE(stranger.checkFormToken(signer.formToken("c"), "c", 60s));
    EXPECT_FALSE(stranger.checkDeviceCookie(device, "alice"));
}

TEST_F(FormSignerTest, ADeviceCookieNamesOneUserAndItsOwnRandomId) {
    const auto a = signer.deviceCookie("alice");
    const auto b = signer.deviceCookie("alice");
    ASSERT_TRUE(signer.checkDeviceCookie(a, "alice"));
    EXPECT_NE(*signer.checkDeviceCookie(a, "alice"), *signer.checkDeviceCookie(b, "alice"));
    EXPECT_FALSE(signer.checkDeviceCookie(a, "bob"));
    EXPECT_FALSE(signer.checkDeviceCookie("", "alice"));
    EXPECT_FALSE(signer.checkDeviceCookie(a.substr(0, 33) + std::string(64, '0'), "alice"));
}

}  // namespace
}  // namespace fl::server
