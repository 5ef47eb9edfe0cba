/*
 * Tests the administration console's helpers and stores. It covers CSV cell escaping, the limits
 * on the secret-rule tester, administrator and disabled flags with their last-administrator guard,
 * and the idle and absolute expiry of console sessions. It also checks the migration that makes an
 * existing store's first user an administrator. The store tests build AccountStore and
 * ConsoleSessions on the same fixture database, which is why a password change made through
 * accounts also ends console sessions.
 */
#include "server/account_store.h"
#include "server/admin_console.h"
#include "server/admin_store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleCsv, CellsAreQuotedWhenNeededAndFormulasDefused) {
    // Cells holding a comma, quote, LF or CR are quoted, with inner quotes doubled. Cells starting
    // with =, +, -, @ or tab get a leading apostrophe. The HYPERLINK case gets both: the
    // apostrophe first, then quoting around it. An '=' that is not first is left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTAB", "'\tTAB"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"a=b", "a=b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csvCell(in), out) << in;
}

// Matches come back in order: "k_" without digits is skipped. "x*" matches empty at each of 500
// positions, yet the list stops at 100. Errors are returned for a nested-quantifier pattern on 40
// a's and a '!', for input one byte over 16 KiB, for an empty pattern and for one that does not
// compile.
TEST(ConsoleRuleTest, RunsUnderTheAgentsLimits) {
    const auto found = testSecretRule("k_[0-9]+", "k_1 x k_22 k_");
    EXPECT_FALSE(found.error);
    EXPECT_EQ(found.matches, (std::vector<std::string>{"k_1", "k_22"}));
    // An empty match at every position must not spin, and the list is bounded.
    const auto empty = testSecretRule("x*", std::string(500, 'a'));
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(empty.matches.size(), 100u);
    EXPECT_TRUE(testSecretRule("(a+)+$", std::string(40, 'a') + "!").error);
    EXPECT_TRUE(testSecretRule("a", std::string(16 * 1024 + 1, 'a')).error);
    EXPECT_TRUE(testSecretRule("", "a").error);
    EXPECT_TRUE(testSecretRule("[", "a").error);
}

class ConsoleStoreTest : public ::testing::Test, protected test::StoreFixture {
protected:
    // Console sessions end after 600s without use, or 3600s after creation.
    AccountStore accounts{*db, clock(), TokenPolicy{}, PasswordHasher(ScryptParams{10, 8, 1})};
    ConsoleSessions sessions{*db, clock(), ConsolePolicy{600s, 3600s}};
};

// first is an administrator as the first account, third because it was asked for, and second is
// neither. Once third is demoted, first is the only enabled administrator, so demoting or
// disabling it is refused. A disabled account also fails authenticate.
TEST_F(ConsoleStoreTest, OnlyTheFirstAccountIsAnAdministratorUnlessAsked) {
    ASSERT_EQ(accounts.addUser("first", "pw"), AddUserResult::created);
    ASSERT_EQ(accounts.addUser("second", "pw"), AddUserResult::created);
    ASSERT_EQ(accounts.addUser("third", "pw", true), AddUserResult::created);
    EXPECT_TRUE(accounts.findAccount("first")->administrator);
    EXPECT_FALSE(accounts.findAccount("second")->administrator);
    EXPECT_TRUE(accounts.findAccount("third")->administrator);

    EXPECT_EQ(accounts.setAdministrator("third", false), AccountChange::done);
    EXPECT_EQ(accounts.setAdministrator("first", false), AccountChange::lastAdministrator);
    EXPECT_EQ(accounts.setDisabled("first", true), AccountChange::lastAdministrator);
    EXPECT_EQ(accounts.setDisabled("second", true), AccountChange::done);
    EXPECT_EQ(accounts.setAdministrator("nobody", true), AccountChange::missing);
    EXPECT_FALSE(accounts.authenticate("second", "pw")) << "a disabled account does not sign in";
    // A disabled administrator does not count as the one that remains.
    EXPECT_EQ(accounts.setAdministrator("third", true), AccountChange::done);
    EXPECT_EQ(accounts.setDisabled("third", true), AccountChange::done);
    EXPECT_EQ(accounts.setAdministrator("first", false), AccountChange::lastAdministrator);
}

// busy is validated every minute, so it never sits idle for 600s and survives 59 minutes, while
// idle, never used, has gone past ten minutes. At minute 60 busy ends anyway. setPassword and end
// both end a session, and an empty cookie is refused.
TEST_F(ConsoleStoreTest, SessionsEndWhenIdleAtTheirLifetimeAndWithTheirAccount) {
    ASSERT_EQ(accounts.addUser("root", "pw"), AddUserResult::created);
    const auto id = *accounts.authenticate("root", "pw");
    const auto busy = sessions.create(id);
    const auto idle = sessions.create(id);
    for (int minute = 0; minute < 59; ++minute) {
        advance(1min);
        ASSERT_TRUE(sessions.validate(busy)) << minute;
    }
    EXPECT_FALSE(sessions.validate(idle)) << "ten minutes unused";
    advance(1min);
    EXPECT_FALSE(sessions.validate(busy)) << "an hour after sign-in, however busy";

    const auto fresh = sessions.create(id);
    ASSERT_TRUE(sessions.validate(fresh)->administrator);
    ASSERT_EQ(accounts.setPassword("root", "new"), true);
    EXPECT_FALSE(sessions.validate(fresh)) << "a new password ends console sessions too";
    const auto again = sessions.create(id);
    sessions.end(again);
    EXPECT_FALSE(sessions.validate(again));
    EXPECT_FALSE(sessions.validate("")) << "no cookie";
}

// Runs every migration before "012-administration", inserts zed and then amy with the same
// created_at of 0, and then runs the full list over the same database. The expectation is that
// zed, added first, becomes the administrator.
TEST(ConsoleMigration, AStoreWithAccountsGetsItsOldestAsAdministrator) {
    SqliteDatabase db(":memory:");
    auto migrations = serverMigrations();
    const auto administration = std::find_if(migrations.begin(), migrations.end(),
                                             [](const Migration& m) { return m.id == "012-administration"; });
    ASSERT_NE(administration, migrations.end());
    const std::vector<Migration> before(migrations.begin(), administration);
    runMigrations(db, before);
    db.transaction([](Connection& d) {
        for (const char* name : {"zed", "amy"}) {
            Statement s(d, "INSERT INTO users (username, password_hash, created_at) VALUES (?, 'x', 0)");
            s.bind(1, name);
            s.step();
        }
    });
    runMigrations(db, migrations);
    AccountStore accounts(db, [] { return WallTime{}; }, TokenPolicy{});
    EXPECT_TRUE(accounts.findAccount("zed")->administrator) << "the first account added";
    EXPECT_FALSE(accounts.findAccount("amy")->administrator);
}

}  // namespace
}  // namespace fl::server
