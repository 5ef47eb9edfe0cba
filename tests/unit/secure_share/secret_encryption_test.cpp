/*
 * Checks CryptoProvider's sealing of a text secret under a fresh key and nonce, its refusal of
 * anything that fails authentication or is not valid UTF-8, and the form of links built by
 * makeSecretShareLink. encrypt and decrypt return a variant holding either the result or a
 * CryptoError, so each test checks which alternative came back before reading it.
 */
#include "secure_share/secret_encryption.h"

#include "runtime/bytes.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Records a test failure if sealing did not succeed; std::get then throws instead of returning a
// bogus value.
CryptoProvider::Sealed seal(std::string_view secret) {
    auto result = CryptoProvider::encrypt(secret);
    EXPECT_TRUE(std::holds_alternative<CryptoProvider::Sealed>(result));
    return std::get<CryptoProvider::Sealed>(result);
}

TEST(CryptoProvider, SealedSecretOpensWithItsKeyAndHasTheAgreedSizes) {
    for (std::string_view secret : {std::string_view(""), std::string_view("hunter2"), std::string_view("ключ 🔑\n\t")}) {
        const auto sealed = seal(secret);
        // The key is 44 base64 characters for 32 raw bytes, the nonce decodes to 12 bytes, and the
        // ciphertext carries 16 extra bytes, so even the empty secret yields 16.
        EXPECT_EQ(sealed.key.size(), 44u);
        EXPECT_EQ(base64Decode(sealed.key)->size(), 32u);
        EXPECT_EQ(base64Decode(sealed.iv)->size(), 12u);
        EXPECT_EQ(base64Decode(sealed.ciphertext)->size(), secret.size() + 16) << "ciphertext followed by the tag";
        auto opened = CryptoProvider::decrypt(sealed.ciphertext, sealed.iv, sealed.key);
        ASSERT_TRUE(std::holds_alternative<std::string>(opened));
        EXPECT_EQ(std::get<std::string>(opened), secret);
    }
}

TEST(CryptoProvider, EveryCallUsesAFreshKeyAndNonce) {
    const auto a = seal("same secret");
    const auto b = seal("same secret");
    EXPECT_NE(a.key, b.key);
    EXPECT_NE(a.iv, b.iv);
    EXPECT_NE(a.ciphertext, b.ciphertext);
}

TEST(CryptoProvider, AnythingThatDoesNotAuthenticateIsRefused) {
    const auto sealed = seal("secret");
    auto flipped = *base64Decode(sealed.ciphertext);
    // Flipping one bit of the final byte alters the trailing 16 bytes, which must make
    // authentication fail.
    flipped.back() ^= 0x01;
    const auto other = seal("other");
    using E = CryptoProvider::CryptoError;
    const std::vector<std::tuple<std::string, std::string, std::string, E>> cases{
        {base64Encode(flipped), sealed.iv, sealed.key, E::decryptionFailed},
        {sealed.ciphertext, other.iv, sealed.key, E::decryptionFailed},
        {sealed.ciphertext, sealed.iv, other.key, E::decryptionFailed},
        {base64Encode(Bytes(8, 0)), sealed.iv, sealed.key, E::decryptionFailed},
        {sealed.ciphertext, sealed.iv, base64Encode(Bytes(16, 0)), E::invalidKey},
        {sealed.ciphertext, sealed.iv, "not base64", E::invalidKey},
    };
    for (const auto& [ct, iv, key, expected] : cases) {
        auto r = CryptoProvider::decrypt(ct, iv, key);
        ASSERT_TRUE(std::holds_alternative<E>(r));
        EXPECT_EQ(std::get<E>(r), expected);
    }
}

TEST(CryptoProvider, TextThatIsNotUtf8IsNotEncrypted) {
    // Each sample is malformed UTF-8 in a different way, and each must fail with encryptionFailed
    // instead of being sealed.
    for (std::string_view bad : {std::string_view("\xff"), std::string_view("a\xc3"), std::string_view("\xed\xa0\x80"),
                                 std::string_view("\xc0\xaf")}) {
        auto r = CryptoProvider::encrypt(bad);
        ASSERT_TRUE(std::holds_alternative<CryptoProvider::CryptoError>(r));
        EXPECT_EQ(std::get<CryptoProvider::CryptoError>(r), CryptoProvider::CryptoError::encryptionFailed);
    }
}

TEST(SecretShareLink, CarriesTheIdInThePathAndTheKeyUnchangedAfterOneHash) {
    // The key contains + and / and must appear after the single '#' exactly as given; a trailing
    // slash on the base does not produce a doubled slash.
    const std::string key = "ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN0=";
    const auto link = makeSecretShareLink("https://dash.example.test", "doc123", key);
    EXPECT_EQ(link, "https://dash.example.test/secret-share/doc123#" + key);
    EXPECT_EQ(std::count(link.begin(), link.end(), '#'), 1);
    EXPECT_EQ(makeSecretShareLink("https://dash.example.test/", "doc123", key), link);
}

}  // namespace
}  // namespace fl
