// Two server processes on one PostgreSQL database, as behind a load balancer: whatever one of them
// issued, counted or stored, the other sees; what may be handed out once is handed out once.

#include "postgres_cluster.h"
#include "server_fixture.h"
#include "zip_builder.h"

#include "secure_share/secret_encryption.h"

#include <atomic>
#include <latch>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;

// Ids differ only in the zero-padded 12-digit tail, e.g. n = 7 ends in 000000000007; every other
// field is fixed, so records in a batch differ only by id.
json incident(int n) {
    char id[64];
    std::snprintf(id, sizeof id, "0190A2B4-0000-7000-8000-%012d", n);
    return {{"id", id},
            {"appName", "Ferrowline Chat GTK"},
            {"actionTaken", "Blocked submission"},
            {"timestamp", "2025-01-31T09:15:00Z"},
            {"snippetHash", std::string(64, 'b')},
            {"metadata", "{}"},
            {"synced", false}};
}

// Two server processes, each with its own folder under temp but the same store arguments, so every
// piece of shared state has to pass through the one database; the user is added once and signs in
// through the first instance.
class SharedDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        addUser(store.args(), "alice", "correct horse");
        first.emplace(temp.path() / "first", withStore(serverArgs()));
        second.emplace(temp.path() / "second", withStore(serverArgs()));
        token = signIn(*first, "alice", "correct horse");
    }
    virtual std::vector<std::string> serverArgs() const { return {}; }

    std::vector<std::string> withStore(std::vector<std::string> extra) const {
        auto args = store.args();
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    CommandResult admin(std::vector<std::string> args) const {
        const auto where = store.args();
        args.insert(args.begin(), where.begin(), where.end());
        return runServerCommand(args);
    }
    // Even indices go to first and odd ones to second, so loops and thread pools alternate between
    // instances.
    const ServerProcess& instance(int i) const { return i % 2 == 0 ? *first : *second; }

    TempDir temp;
    // Declared after temp, so the folder exists when the store is built and is removed only after
    // the store has gone.
    TestStore store{temp.path() / "admin", StoreKind::postgres};
    std::optional<ServerProcess> first;
    std::optional<ServerProcess> second;
    std::string token;
};

TEST_F(SharedDatabaseTest, ATokenIssuedByOneInstanceIsAcceptedAndRenewedByTheOther) {
    // The token was issued by first, so a 200 here shows second reads the same sign-in records.
    EXPECT_EQ(second->client().Get("/api/targeting/apps", bearer(token))->status, 200);

    auto renewed = second->client().Post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "application/json");
    ASSERT_TRUE(renewed);
    ASSERT_EQ(renewed->status, 200);
    const auto fresh = json::parse(renewed->body)["accessToken"].get<std::string>();
    EXPECT_EQ(first->client().Get("/api/targeting/apps", bearer(fresh))->status, 200);
    EXPECT_EQ(first->client().Get("/api/targeting/apps", bearer(token))->status, 401) << "the old token was retired";

    // The retired token coming back to the other instance is a copy: the whole sign-in ends.
    auto replay = first->client().Post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "application/json");
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 401);
    // The replay also ends the renewed token, on the instance that issued it.
    EXPECT_EQ(second->client().Get("/api/targeting/apps", bearer(fresh))->status, 401);
}

TEST_F(SharedDatabaseTest, ASignInPostedToOneInstanceCompletesOnTheOther) {
    auto posted = postSignIn(*first, openSignInForm(*first), "alice", "correct horse");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 303);
    // The completion page is fetched from second with the cookie set by first's post; the token in
    // its deep link must be 64 characters and work on second.
    const auto link = deepLinkAfter(*second, posted);
    EXPECT_EQ(queryValue(link, "token").size(), 64u) << link;
    EXPECT_EQ(second->client().Get("/api/targeting/apps", bearer(queryValue(link, "token")))->status, 200);
    EXPECT_TRUE(deepLinkAfter(*first, posted).empty()) << "handed out once, whichever instance asks";
}

TEST_F(SharedDatabaseTest, OneTokenRenewedThroughBothAtOnceYieldsAtMostOneLiveToken) {
    // The latch releases both threads at once so the two renewals of one token overlap; each
    // client is built before the wait.
    std::latch go(2);
    // Each thread writes only its own slot, and the joins below come before any read of them.
    std::string renewedBy[2];
    std::vector<std::thread> racers;
    for (int i = 0; i < 2; ++i) {
        racers.emplace_back([&, i] {
            auto c = instance(i).client();
            go.arrive_and_wait();
            auto res = c.Post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "application/json");
            if (res && res->status == 200) renewedBy[i] = json::parse(res->body)["accessToken"].get<std::string>();
        });
    }
    for (auto& t : racers) t.join();
    int live = 0;
    // Both, one or neither renewal may succeed; only the count of tokens that still work is
    // bounded.
    for (const auto& fresh : renewedBy) {
        if (!fresh.empty() && first->client().Get("/api/targeting/apps", bearer(fresh))->status == 200) ++live;
    }
    EXPECT_LE(live, 1) << "two renewals of one token are one renewal and one copy";
}

TEST_F(SharedDatabaseTest, ASecureLinkRacedThroughBothInstancesIsGivenOutOnce) {
    const auto sealed = std::get<CryptoProvider::Sealed>(CryptoProvider::encrypt("only once"));
    // Three rounds, each with a new share, so a single race that happened to end well is not taken
    // as proof.
    for (int round = 0; round < 3; ++round) {
        auto created = first->client().Post("/api/secret-shares", bearer(token),
                                            json{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}}.dump(),
                                            "application/json");
        ASSERT_TRUE(created);
        ASSERT_EQ(created->status, 201);
        const auto path = "/api/secret-shares/" + json::parse(created->body)["document_id"].get<std::string>();

        // 50 readers, 25 per instance; exactly one may see 200 and the other 49 must see 404,
        // which leaves no room for failures or other statuses.
        constexpr int READERS = 50;
        std::latch go(READERS);
        std::atomic<int> opened{0};
        std::atomic<int> gone{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < READERS; ++i) {
            readers.emplace_back([&, i] {
                auto c = instance(i).client();
                go.arrive_and_wait();
                auto res = c.Get(path.c_str());
                if (res && res->status == 200) ++opened;
                if (res && res->status == 404) ++gone;
            });
        }
        for (auto& t : readers) t.join();
        EXPECT_EQ(opened.load(), 1) << "round " << round;
        EXPECT_EQ(gone.load(), READERS - 1) << "round " << round;
    }
}

class SharedThrottleTest : public SharedDatabaseTest {
protected:
    // Three failed sign-ins are allowed before further attempts are answered with "wait".
    std::vector<std::string> serverArgs() const override { return {"--login-max-failures", "3"}; }
};

TEST_F(SharedThrottleTest, FailedSignInsAreCountedAcrossInstances) {
    // The failures go to first, second, first, so only a count kept in the database reaches 3.
    for (int i = 0; i < 3; ++i) {
        auto res = postSignIn(instance(i), openSignInForm(instance(i)), "alice", "guess");
        EXPECT_EQ(signInOutcome(res), "incorrect");
    }
    for (int i = 0; i < 2; ++i) {
        auto res = postSignIn(instance(i), openSignInForm(instance(i)), "alice", "correct horse");
        EXPECT_EQ(signInOutcome(res), "wait") << "through either instance";
    }
}

TEST_F(SharedThrottleTest, ParallelGuessesThroughBothInstancesAreEachCounted) {
    // One form per instance is fetched before the race and shared by every thread sent to that
    // instance, so all 20 posts start together.
    const SignInForm forms[2] = {openSignInForm(*first), openSignInForm(*second)};
    std::latch go(20);
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 20; ++i) {
        guessers.emplace_back([&, i] {
            go.arrive_and_wait();
            auto res = postSignIn(instance(i), forms[i % 2], "alice", "guess");
            const auto outcome = signInOutcome(res);
            if (outcome == "incorrect") ++checked;
            if (outcome == "wait") ++refused;
        });
    }
    for (auto& t : guessers) t.join();
    // Every guess must end as "incorrect" or "wait", with no other outcome.
    EXPECT_EQ(checked + refused, 20);
    EXPECT_LE(checked.load(), 5) << "the allowance of 3, and at most the attempts its 1 s and 2 s delays let through";
}

TEST_F(SharedDatabaseTest, AnIncidentIsStoredOnceWhicheverInstanceReceivedIt) {
    json batch = json::array();
    // 40 distinct incidents; all 8 senders post the same batch at once, 4 through each instance.
    for (int n = 1; n <= 40; ++n) batch.push_back(incident(n));
    constexpr int SENDERS = 8;
    std::latch go(SENDERS);
    std::atomic<int> stored{0};
    std::atomic<int> duplicates{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i) {
        senders.emplace_back([&, i] {
            auto c = instance(i).client();
            go.arrive_and_wait();
            auto res = c.Post("/api/sync/logs", bearer(token), batch.dump(), "application/json");
            if (!res || res->status != 200) {
                ++failed;
                return;
            }
            const auto body = json::parse(res->body);
            stored += body["stored"].get<int>();
            duplicates += body["duplicates"].get<int>();
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Across all answers each incident is stored once and counted as a duplicate 7 times: 40
    // stored and 40 × 7 = 280 duplicates, and the admin listing must hold 40 rows.
    EXPECT_EQ(stored.load(), 40);
    EXPECT_EQ(duplicates.load(), 40 * (SENDERS - 1));
    auto listed = admin({"incidents", "list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out).size(), 40u);
}

TEST_F(SharedDatabaseTest, AModelPublishedOnceIsServedByEveryInstance) {
    const auto key = temp.path() / "signing.pem";
    // The signing key is made by a server command run without any store arguments.
    ASSERT_EQ(runServerCommand({"model", "keygen", "--out", key.string()}).exitCode, 0);
    const auto zip = temp.path() / "model.zip";
    writeZip(zip, {{"models/model_info.json", R"({"version":"3.1","channel":"stable"})"}, {"models/model.onnx", "weights"}});
    // Published with no data folder at all: the database is the store.
    auto args = store.databaseArgs();
    args.insert(args.end(), {"model", "publish", "--channel", "stable", zip.string(), "--signing-key", key.string()});
    auto published = runServerCommand(args);
    ASSERT_EQ(published.exitCode, 0) << published.err;

    std::string archive;
    // The same checks run on both instances; the first download is kept and the second must match
    // it byte for byte.
    for (const auto* server : {&*first, &*second}) {
        auto manifest = server->client().Get("/ferrowline-models/stable/manifest.xml");
        ASSERT_TRUE(manifest);
        ASSERT_EQ(manifest->status, 200);
        EXPECT_NE(manifest->body.find("<Version>3.1</Version>"), std::string::npos);
        EXPECT_NE(manifest->body.find(server->baseUrl() + "/ferrowline-models/stable/model-3.1.zip"), std::string::npos)
            << "each instance names its own address";
        auto download = server->client().Get("/ferrowline-models/stable/model-3.1.zip");
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        if (archive.empty()) archive = download->body;
        EXPECT_EQ(download->body, archive);
    }
    EXPECT_FALSE(archive.empty());
}

// Four servers on a fresh database are started together from four threads; none may throw (a start
// throws when no listening line arrives), and each must then sign in a user added afterwards.
TEST(SharedDatabaseStart, InstancesStartingTogetherOnAnEmptyDatabaseMigrateItOnce) {
    TempDir temp;
    const TestStore store(temp.path() / "admin", StoreKind::postgres);
    constexpr int INSTANCES = 4;
    std::vector<std::optional<ServerProcess>> servers(INSTANCES);
    std::latch go(INSTANCES);
    std::atomic<int> failures{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < INSTANCES; ++i) {
        starters.emplace_back([&, i] {
            go.arrive_and_wait();
            try {
                // Each instance gets its own folder, s0 to s3, with the same store arguments; each
                // thread writes only its own vector element.
                servers[static_cast<std::size_t>(i)].emplace(temp.path() / ("s" + std::to_string(i)), store.args());
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(failures.load(), 0);
    addUser(store.args(), "alice", "correct horse");
    for (const auto& server : servers) {
        // A server that failed to start stays empty and is skipped here; the failure count above
        // already reports it.
        if (server) EXPECT_FALSE(signIn(*server, "alice", "correct horse").empty());
    }
}

}  // namespace
}  // namespace fl::test
