// The rules that separate values from names, templates and digests, as tables.

#include "engine/detect/false_positive_filters.h"
#include "engine/detect/secret_detector.h"
#include "engine/detect/value_rules.h"

#include <gtest/gtest.h>

namespace fl::detect {
namespace {

TEST(Rules, passwordKeysAreRecognisedByWordNotBySubstring) {
    for (const char* key : {"password", "DB_PASSWORD", "smtpPassword", "PGPASSWORD", "db.pass", "pwd", "wifi_psk",
                            "admin-passphrase", "passwordConfirmation"}) {
        EXPECT_TRUE(isPasswordKey(key)) << key;
    }
    for (const char* key : {"password_hash", "passwordPolicy", "PASSWORD_MIN_LENGTH", "password_reset_url", "bypass",
                            "compass", "passenger_count", "show_password", "password_field", "username"}) {
        EXPECT_FALSE(isPasswordKey(key)) << key;
    }
}

TEST(Rules, secretKeysExcludeDescriptionsOfSecrets) {
    for (const char* key : {"api_key", "apiKey", "CLIENT_SECRET", "auth_token", "AccessKey", "private_key",
                            "GITHUB_TOKEN", "signing_key", "credentials"}) {
        EXPECT_TRUE(isSecretKey(key)) << key;
    }
    for (const char* key : {"token_type", "max_tokens", "secret_name", "csrf_token", "next_page_token", "api_key_id",
                            "token_url", "public_key", "tokenizer", "secret_arn"}) {
        EXPECT_FALSE(isSecretKey(key)) << key;
    }
}

TEST(Rules, templatesAndPlaceholdersAreNotValues) {
    for (const char* v : {"${DB_PASSWORD}", "{{ secret }}", "<password>", "%(pw)s", "$PASS", "#{token}", "@KEY@",
                          "__SECRET__", "{password}", "${{ secrets.TOKEN }}", "%APPDATA%"}) {
        EXPECT_TRUE(isTemplated(v)) << v;
    }
    for (const char* v : {"Tr0ub4dor&3", "p$ssw0rd", "ab{cd"}) EXPECT_FALSE(isTemplated(v)) << v;
    for (const char* v : {"AKIAIOSFODNN7EXAMPLE", "your_api_key_here", "xxxxxxxx", "REDACTED", "sk_live_***********"}) {
        EXPECT_TRUE(isDocumentationPlaceholder(v)) << v;
    }
}

TEST(Rules, sequencesRepeatsAndKeyboardRowsAreNotSecrets) {
    for (const char* v : {"12345678", "abcdefgh", "87654321", "aaaaaaaa", "qwertyuiop", "abcabcabc", "ab12ab12ab12"}) {
        EXPECT_TRUE(isSequentialOrRepeated(v)) << v;
    }
    for (const char* v : {"Tr0ub4dor&3", "9fK2mQ7xL4pR", "hunter42x"}) EXPECT_FALSE(isSequentialOrRepeated(v)) << v;
}

TEST(Rules, codeExpressionsAreNotLiteralValues) {
    for (const char* v : {"config.db.password", "get_password()", "ENV['X']", "os.environ[", "self.pw", "None", "null",
                          "*ptr", "&secret"}) {
        EXPECT_TRUE(looksLikeCodeExpression(v)) << v;
    }
    for (const char* v : {"Tr0ub4dor&3", "hunter42x", "s3cr3t-value"}) EXPECT_FALSE(looksLikeCodeExpression(v)) << v;
}

TEST(Rules, digestsAreRecognisedOnlyWithTheirContext) {
    EXPECT_TRUE(isHexDigestShaped("9f86d081884c7d659a2feaa0c55ad015"));
    EXPECT_TRUE(isHexDigestShaped("4e1243bd22c66e76c2ba9eddc1f91394e57f9f83"));
    EXPECT_FALSE(isHexDigestShaped("9f86d081884c7d659a2feaa0c55ad01"));  // 31 characters
    EXPECT_TRUE(hasHashContext("commit 4e1243bd"));
    EXPECT_TRUE(hasHashContext("sha256: e3b0c442"));
    EXPECT_FALSE(hasHashContext("api_key: e3b0c442"));
    EXPECT_TRUE(isUuid("550e8400-e29b-41d4-a716-446655440000"));
    EXPECT_FALSE(isUuid("550e8400e29b41d4a716446655440000"));
}

TEST(Rules, entropyIsMeasuredInBitsPerCharacter) {
    EXPECT_DOUBLE_EQ(shannonEntropy(""), 0.0);
    EXPECT_DOUBLE_EQ(shannonEntropy("aaaa"), 0.0);
    EXPECT_DOUBLE_EQ(shannonEntropy("abab"), 1.0);
    EXPECT_DOUBLE_EQ(shannonEntropy("abcdefgh"), 3.0);
}

TEST(Rules, proseKeepsTheValueButNotTheSentencePunctuation) {
    EXPECT_EQ(trimProsePunctuation("Vx9#mQ2!pLr7."), "Vx9#mQ2!pLr7");
    EXPECT_EQ(trimProsePunctuation("abc123?)"), "abc123");
    EXPECT_EQ(trimProsePunctuation("Pur9le-Mon4rch!"), "Pur9le-Mon4rch!");
    EXPECT_TRUE(isPlausibleProsePassword("Blue-Otter-77"));
    EXPECT_FALSE(isPlausibleProsePassword("incorrect"));
    EXPECT_FALSE(isPlausibleProsePassword("2024-05-02"));
}

DetectorEntry entry(std::string_view id, bool generic) {
    DetectorEntry s{};
    s.id = id;
    s.generic = generic;
    return s;
}

TEST(Rules, overlapsGoToProviderFormatsThenVerifiedChecksumsThenScore) {
    const DetectorEntry provider = entry("provider", false), generic = entry("generic", true),
                       other = entry("other", false);
    // A generic assignment covering a provider token: the provider wins even with a lower score.
    auto kept = resolveOverlaps({{&generic, 0, 50, 0.95, false}, {&provider, 10, 50, 0.6, false}});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].entry, &provider);
    // Two provider formats: the verified checksum wins over a higher score.
    kept = resolveOverlaps({{&other, 0, 40, 0.95, false}, {&provider, 5, 45, 0.9, true}});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].entry, &provider);
    // Disjoint findings all stay, in text order; touching spans do not overlap.
    kept = resolveOverlaps({{&generic, 30, 40, 0.7, false}, {&provider, 0, 10, 0.9, false}, {&other, 10, 30, 0.9, false}});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].start, 0u);
    EXPECT_EQ(kept[1].start, 10u);
    EXPECT_EQ(kept[2].start, 30u);
}

}  // namespace
}  // namespace fl::detect
