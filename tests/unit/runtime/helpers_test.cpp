/*
 * Covers the small runtime helpers: SHA-256 hex digests, time-ordered UUIDs and their text form,
 * Base64 and hex codecs, fixed-width and ISO 8601 time text, constant-time comparison and random
 * bytes. Each test checks exact outputs and which inputs are refused.
 */
#include "runtime/bytes.h"
#include "runtime/hash.h"
#include "runtime/time_format.h"
#include "runtime/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fl {
namespace {

TEST(Sha256Hex, OfTheEmptyStringIsTheDigestOfZeroBytes) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Bytes abc{'a', 'b', 'c'};
    // The string form, the byte-span form and the incremental hasher fed in two pieces must all
    // agree.
    EXPECT_EQ(sha256Hex(std::span<const std::uint8_t>(abc)), sha256Hex("abc"));
    Sha256Hasher h;
    h.update(asBytes("ab"));
    h.update(asBytes("c"));
    EXPECT_EQ(sha256Hex(h.finish()), sha256Hex("abc"));
}

TEST(TimeOrderedUuid, SameMillisecondSharesTheTimePrefixButDiffers) {
    WallTime t = WallTime{} + std::chrono::milliseconds(1767225600123);
    auto a = makeTimeOrderedUUID(t);
    auto b = makeTimeOrderedUUID(t + std::chrono::microseconds(300));
    // The first six bytes hold the millisecond timestamp, so two values 300µs apart share them
    // while the rest differs.
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.begin() + 6, b.bytes.begin()));
    EXPECT_NE(a, b);
    for (const auto& u : {a, b}) {
        // The high nibble of byte 6 holds the version, and the top two bits of byte 8 hold the
        // variant.
        EXPECT_EQ(u.bytes[6] & 0xF0, 0x70) << "version 7";
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80) << "RFC variant";
    }
    // 1767225600123 ms = 0x019B76DAA87B
    EXPECT_EQ(a.toString().substr(0, 13), "019B76DA-A87B");
}

TEST(TimeOrderedUuid, OrdersByCreationTime) {
    WallTime t = WallTime{} + std::chrono::milliseconds(1767225600123);
    std::vector<Uuid> made;
    for (int i = 0; i < 50; ++i) made.push_back(makeTimeOrderedUUID(t + std::chrono::milliseconds(i)));
    // The byte order and the text order both follow creation time, since the text is fixed-width
    // hex with the time first.
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    std::vector<std::string> texts;
    for (auto& u : made) texts.push_back(u.toString());
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

TEST(Uuid, TextRoundTripIsUpperCaseAndParseIsStrict) {
    auto u = Uuid::parse("0192f1a4-7b3c-7def-8abc-0123456789ab");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->toString(), "0192F1A4-7B3C-7DEF-8ABC-0123456789AB");
    // Refused forms: empty, no dashes, a non-hex character, one character too many, and a braced,
    // shortened form.
    for (auto bad : {"", "0192f1a47b3c7def8abc0123456789ab", "0192f1a4-7b3c-7def-8abc-0123456789ag",
                     "0192f1a4-7b3c-7def-8abc-0123456789abc", "{0192f1a4-7b3c-7def-8abc-01234567}"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Base64, StrictAndLenientDecoding) {
    struct Case {
        std::string plain, encoded;
    };
    for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}}) {
        EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
        auto d = base64Decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(toString(*d), c.plain);
    }
    // Strict decoding refuses missing or short padding, over-padding, a trailing newline and the
    // other malformed forms listed. Lenient decoding skips line breaks and accepts missing
    // padding.
    for (auto bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zh==", "Zm$v"}) EXPECT_FALSE(base64Decode(bad)) << bad;
    auto lenient = base64DecodeLenient("Zm9v\nYmFy\r\n");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(toString(*lenient), "foobar");
    EXPECT_EQ(toString(*base64DecodeLenient("Zm8")), "fo");
}

TEST(TimeFormat, FixedWidthFormsAndIso8601) {
    WallTime t = WallTime{} + std::chrono::milliseconds(1738318500123);  // 2025-01-31T10:15:00.123Z
    // The ISO form drops the milliseconds; the UTC form keeps them and separates date and time
    // with a space.
    EXPECT_EQ(formatIso8601(t), "2025-01-31T10:15:00Z");
    EXPECT_EQ(formatUtcMillis(t), "2025-01-31 10:15:00.123");
    EXPECT_EQ(parseUtcMillis("2025-01-31 10:15:00.123"), t);
    EXPECT_EQ(parseIso8601("2025-01-31T10:15:00.123Z"), t);
    // The +01:00 offset is applied, so 11:15 at that offset is the same instant.
    EXPECT_EQ(parseIso8601("2025-01-31T11:15:00.123+01:00"), t);
    EXPECT_FALSE(parseIso8601("2025-01-31 10:15:00Z"));
    EXPECT_FALSE(parseIso8601("2025-13-31T10:15:00Z"));
    // Beyond what a WallTime holds (a stored or received date must not overflow it).
    EXPECT_FALSE(parseIso8601("4052-12-13T10:00:00.000Z"));
    EXPECT_FALSE(parseUtcMillis("9999-12-31 23:59:59.999"));
    // The latest date shown here to still fit is accepted.
    EXPECT_TRUE(parseIso8601("2261-12-31T23:59:59Z"));
    EXPECT_EQ(formatFixed3(1.5), "1.500");
    // Rounds to three decimals, so 0.0004 becomes 0.000.
    EXPECT_EQ(formatFixed3(0.0004), "0.000");
    auto local = formatLocalMillisZone(t);
    EXPECT_EQ(local.size(), 28u) << local;
    // In the local form the milliseconds start at index 19, and the whole text is 28 characters.
    EXPECT_EQ(local.substr(19, 4), ".123");
}

TEST(Bytes, HexAndConstantTimeCompare) {
    EXPECT_EQ(hexEncode(*hexDecode("00FFa1")), "00ffa1");
    // Odd length and non-hex digits are refused. Decoding takes either case, and encoding writes
    // lower case.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    // Different lengths compare unequal rather than matching on a common prefix.
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_EQ(secureRandomBytes(32).size(), 32u);
    // The test relies on two 16-byte draws differing.
    EXPECT_NE(secureRandomBytes(16), secureRandomBytes(16));
}

}  // namespace
}  // namespace fl
