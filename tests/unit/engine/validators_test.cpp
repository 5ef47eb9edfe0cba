// Checksums and structural checks, against values computed independently (Python's zlib and base64,
// the bech32 reference vectors).

#include "engine/detect/validators.h"

#include <gtest/gtest.h>

namespace fl::detect {
namespace {

TEST(Validators, crc32Base62AcceptsTheRightChecksumAndNoOther) {
    EXPECT_EQ(base62(0, 6), "000000");
    EXPECT_EQ(base62(61, 2), "0z");
    EXPECT_TRUE(hasValidCrc32Base62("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"));
    EXPECT_TRUE(hasValidCrc32Base62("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"));
    EXPECT_FALSE(hasValidCrc32Base62("ghp_abcdefghijklmnopqrstuvwxyz01232LolCn"));  // last digit off
    EXPECT_FALSE(hasValidCrc32Base62("ghp_bbcdefghijklmnopqrstuvwxyz01232LolCm"));  // body changed
    EXPECT_FALSE(hasValidCrc32Base62("ghp_abcdefghijklmnopqrstuvwxyz0123"));        // truncated
}

TEST(Validators, crc32HexCoversEverythingBeforeTheLastUnderscore) {
    EXPECT_TRUE(hasValidCrc32Hex("glsa_abcdefghijklmnopqrstuvwxyzABCDEF_3fef61ec"));
    EXPECT_TRUE(hasValidCrc32Hex("glsa_abcdefghijklmnopqrstuvwxyzABCDEF_3FEF61EC"));
    EXPECT_FALSE(hasValidCrc32Hex("glsa_abcdefghijklmnopqrstuvwxyzABCDEF_3fef61ed"));
    EXPECT_FALSE(hasValidCrc32Hex("glsa_abcdefghijklmnopqrstuvwxyzABCDEF_3fef61e"));
}

TEST(Validators, bech32FollowsTheReferenceVectors) {
    EXPECT_TRUE(hasValidBech32("A12UEL5L"));
    EXPECT_TRUE(hasValidBech32("a12uel5l"));
    EXPECT_TRUE(hasValidBech32("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"));
    EXPECT_FALSE(hasValidBech32("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx"));  // checksum
    EXPECT_FALSE(hasValidBech32("A12uEL5L"));                                        // mixed case
    EXPECT_FALSE(hasValidBech32("a1b2uel5l"));                                       // 'b' not in the charset
}

TEST(Validators, jwtNeedsJsonHeaderWithAlgJsonPayloadAndSignature) {
    // {"alg":"HS256","typ":"JWT"} . {"sub":"1234567890"} . signature
    const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
    const std::string payload = "eyJzdWIiOiIxMjM0NTY3ODkwIn0";
    EXPECT_TRUE(isStructurallyValidJwt(header + "." + payload + ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"));
    EXPECT_FALSE(isStructurallyValidJwt(header + "." + payload + "."));               // no signature
    EXPECT_FALSE(isStructurallyValidJwt("eyJub3QiOiJqd3QifQ." + payload + ".c2ln"));  // header without alg
    EXPECT_FALSE(isStructurallyValidJwt(header + ".eyJub3QganNvbg.c2ln"));            // payload not JSON
}

TEST(Validators, encodedCredentialsDecodeToTheirShape) {
    EXPECT_TRUE(isBasicCredential("b3BzOkNoNG5nM2QhUHc="));   // ops:Ch4ng3d!Pw
    EXPECT_FALSE(isBasicCredential("bm91c2Vy"));              // "nouser": no colon
    EXPECT_FALSE(isBasicCredential("dXNlcm5hbWU6"));          // "username:" with an empty password
    EXPECT_TRUE(isPlausibleDiscordToken("MTIzNDU2Nzg5MDEyMzQ1Njc4.GhIjKl.abcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_FALSE(isPlausibleDiscordToken("QUJDREVGR0hJSktMTU5PUFFS.GhIjKl.abcdefghijklmnopqrstuvwxyz0123456789"));
    EXPECT_TRUE(isBase64Of64Bytes(std::string(86, 'A') + "=="));
    EXPECT_FALSE(isBase64Of64Bytes(std::string(84, 'A') + "=="));
}

TEST(Validators, keyBlocksNeedABase64Body) {
    std::string body;
    for (int i = 0; i < 4; ++i) body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n";
    const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----";
    EXPECT_TRUE(isPlausibleKeyBlock(pem, KeyBlockKind::pem));
    std::string escaped = pem;
    for (std::size_t at; (at = escaped.find('\n')) != std::string::npos;) escaped.replace(at, 1, "\\n");
    EXPECT_TRUE(isPlausibleKeyBlock(escaped, KeyBlockKind::pem)) << "escaped line breaks, as in JSON";
    EXPECT_FALSE(isPlausibleKeyBlock("-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----", KeyBlockKind::pem));
    EXPECT_FALSE(isPlausibleKeyBlock(pem, KeyBlockKind::openssh)) << "no openssh-key-v1 magic";
}

}  // namespace
}  // namespace fl::detect
