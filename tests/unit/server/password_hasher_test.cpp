/*
 * Checks that PasswordHasher turns one password into a different stored string on each call, that
 * verify accepts only the exact password against either string, and that stored strings which are
 * malformed, use another scheme or carry unusable parameters never verify.
 */
#include "server/password_hasher.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

TEST(PasswordHasher, VerifiesOnlyTheRightPasswordAndSaltsEveryHash) {
    PasswordHasher hasher(ScryptParams{10, 8, 1});
    const auto a = hasher.hash("correct horse");
    const auto b = hasher.hash("correct horse");
    EXPECT_NE(a, b) << "a fresh salt per hash";
    // The three ScryptParams values appear in order after the scheme name, so the stored text
    // records the cost it was made with.
    EXPECT_EQ(a.rfind("scrypt$10$8$1$", 0), 0u) << a;
    EXPECT_TRUE(PasswordHasher::verify("correct horse", a));
    EXPECT_TRUE(PasswordHasher::verify("correct horse", b));
    // A single trailing space changes the password, so verify compares the input as given, with no
    // trimming.
    EXPECT_FALSE(PasswordHasher::verify("correct horse ", a));
    EXPECT_FALSE(PasswordHasher::verify("", a));
}

TEST(PasswordHasher, MalformedOrAbusiveStoredTextNeverVerifies) {
    PasswordHasher hasher(ScryptParams{10, 8, 1});
    const auto good = hasher.hash("pw");
    // The prefix "scrypt$10$8$1$" is 14 characters long, so the salt is the text from index 14 up
    // to the last '$', and the derived key is what follows that '$'.
    const auto salt = good.substr(14, good.rfind('$') - 14);
    for (const std::string& stored : {
             std::string(""),
             std::string("plain"),
             "pbkdf2$10$8$1$" + salt + "$AAAA",
             "scrypt$10$8$1$" + salt + "$AAAA",               // derived key of the wrong length
             "scrypt$40$8$1$" + salt + good.substr(good.rfind('$')),  // absurd memory cost
             "scrypt$x$8$1$" + salt + good.substr(good.rfind('$')),
             good + "$extra",
         }) {
        EXPECT_FALSE(PasswordHasher::verify("pw", stored)) << stored;
    }
}

}  // namespace
}  // namespace fl::server
