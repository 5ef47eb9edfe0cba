/*
 * Checks three request-side helpers: the JSON nesting limit, the strict reading of a declared body
 * length, and the single-use, time-limited sign-in link store.
 */
#include "server/request_body.h"
#include "server/sign_in_handoff.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

// The limit is inclusive: 32 nested brackets pass and 33 fail, whether or not they are ever
// closed, and brackets inside a JSON string are not counted.
TEST(RequestBody, NestingIsCountedOutsideStringsOnly) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"[]", true},
        {std::string(32, '[') + std::string(32, ']'), true},
        {std::string(33, '[') + std::string(33, ']'), false},
        {std::string(33, '['), false},  // unterminated still counts
        {"{\"a\":" + std::string(40, '{'), false},
        {"[\"" + std::string(100, '[') + "\"]", true},        // brackets inside a string
        {"[\"\\\"" + std::string(100, '[') + "\"]", true},    // after an escaped quote, still inside
        {std::string(32, '[') + std::string(32, ']') + std::string(32, '['), true},  // depth goes back down
    };
    // Only the first 40 characters are printed on failure, because some cases are over a hundred
    // characters long.
    for (const auto& [text, within] : cases) EXPECT_EQ(jsonNestingWithin(text, 32), within) << text.substr(0, 40);
}

TEST(RequestBody, DeclaredLengthsAreReadStrictly) {
    EXPECT_EQ(declaredLength(""), std::nullopt);
    EXPECT_EQ(declaredLength("1024"), 1024u);
    // Any text that is not a plain decimal number, including a sign or a value that overflows,
    // gives the largest size_t. That result is above any finite cap, and it stays distinct from
    // the nullopt given for an absent value.
    EXPECT_EQ(declaredLength("12x"), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(declaredLength("-1"), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(declaredLength("99999999999999999999999"), std::numeric_limits<std::size_t>::max());
}

TEST(SignInHandoff, ALinkIsHandedOutOnceAndOnlyWithinItsLifetime) {
    test::StoreFixture time;
    // Links live 120 seconds on the fixture's clock, which only moves when the test advances it.
    SignInHandoff handoff(time.clock(), 120s);
    const auto first = handoff.put("ferrowline://auth?token=a");
    const auto second = handoff.put("ferrowline://auth?token=b");
    EXPECT_NE(first, second);
    EXPECT_EQ(handoff.take(first), "ferrowline://auth?token=a");
    // take removes the link, so a second take of the same key finds nothing.
    EXPECT_EQ(handoff.take(first), std::nullopt) << "once only";
    EXPECT_EQ(handoff.take(""), std::nullopt);
    // Advancing by exactly the lifetime is already too late, so a link is only handed out while
    // strictly less than 120 seconds have passed.
    time.advance(120s);
    EXPECT_EQ(handoff.take(second), std::nullopt) << "too late";
}

}  // namespace
}  // namespace fl::server
