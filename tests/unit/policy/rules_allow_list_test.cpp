#include "configuration_doubles.h"
#include "policy/allow_list_manager.h"
#include "runtime/async.h"
#include "runtime/hash.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fl {
namespace {

struct AllowListWorld {
    VirtualExecutor executor;
    test_support::ScriptedConfigurationBackend backend;
    CapturingConsole console;
    AllowListManager allowList{backend, executor, console};

    void persist(const std::string& hash) {
        auto handle = spawn(executor, allowList.persist(hash));
        executor.runUntilIdle();
        ASSERT_TRUE(handle.done());
        handle.get();
    }
};

AllowListEntry entry(std::string value) { return AllowListEntry{Uuid::random(), std::move(value)}; }

TEST(AllowList, SyncsOnlyAddHashesAndLocalOnesSurviveThem) {
    AllowListWorld w;
    const auto local = sha256Hex("my harmless test key");
    w.allowList.add(local);
    EXPECT_TRUE(w.allowList.isAllowed(local));

    w.allowList.update({entry(sha256Hex("a")), entry(sha256Hex("b"))});
    EXPECT_EQ(w.allowList.allowedHashes(), (std::set<std::string>{local, sha256Hex("a"), sha256Hex("b")}));
    // A later answer without some hashes removes none of them.
    w.allowList.update({entry(sha256Hex("c")), entry(sha256Hex("a"))});
    EXPECT_EQ(w.allowList.allowedHashes().size(), 4u);
    EXPECT_TRUE(w.allowList.isAllowed(local));
    EXPECT_EQ(w.console.lines(), (std::vector<std::string>{"✅ [AllowList] Updated: 3 Allowed Hashes",
                                                           "✅ [AllowList] Updated: 4 Allowed Hashes"}));
}

TEST(AllowList, PersistPostsOneExactEntryWithATimeOrderedId) {
    AllowListWorld w;
    const auto hash = sha256Hex("value");
    w.persist(hash);

    ASSERT_EQ(w.backend.calls.size(), 1u);
    const auto& call = w.backend.calls[0];
    EXPECT_EQ(call.url, "https://backend.test/api/allowlist");
    EXPECT_EQ(call.method, "POST");
    ASSERT_TRUE(call.body.has_value());
    const auto json = nlohmann::json::parse(*call.body);
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.at("value"), hash);
    EXPECT_EQ(json.at("type"), "EXACT");
    const std::string id = json.at("id");
    const auto uuid = Uuid::parse(id);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(id, uuid->toString());  // canonical upper-case text
    EXPECT_EQ(id[14], '7');           // version 7
    // Its first 48 bits are the milliseconds of the executor's wall clock.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            w.executor.wallNow().time_since_epoch()).count();
    std::uint64_t stamp = 0;
    for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | uuid->bytes[static_cast<std::size_t>(i)];
    EXPECT_EQ(stamp, static_cast<std::uint64_t>(millis));
    EXPECT_EQ(w.console.lines(), (std::vector<std::string>{"✅ [AllowList] Rule persisted to backend."}));
}

TEST(AllowList, AFailedPersistIsPrintedAndTheLocalHashStays) {
    AllowListWorld w;
    const auto hash = sha256Hex("value");
    w.allowList.add(hash);
    w.backend.failure = "Connection refused";
    w.persist(hash);
    EXPECT_EQ(w.backend.calls.size(), 1u);
    EXPECT_EQ(w.console.lines(),
              (std::vector<std::string>{"❌ [AllowList] Failed to persist rule: Connection refused"}));
    EXPECT_TRUE(w.allowList.isAllowed(hash));
}

TEST(AllowList, RemovingDeletesTheEntryOnTheBackendBeforeTheValueIsFlaggedAgain) {
    AllowListWorld w;
    const auto mine = sha256Hex("Xk9#mQ2vLw");
    const auto other = sha256Hex("other");
    w.allowList.add(mine);
    w.allowList.setLabel(mine, "PASSWORD");
    w.allowList.update({entry(other)});
    std::vector<std::vector<AllowedValue>> published;
    auto sub = w.allowList.values().subscribe([&](const std::vector<AllowedValue>& v) { published.push_back(v); });
    w.executor.runUntilIdle();
    ASSERT_FALSE(published.empty());
    std::vector<AllowedValue> both{{mine, "PASSWORD"}, {other, ""}};
    std::sort(both.begin(), both.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    EXPECT_EQ(published.back(), both);

    auto remove = [&](const std::string& hash) {
        auto handle = spawn(w.executor, w.allowList.remove(hash));
        w.executor.runUntilIdle();
        EXPECT_TRUE(handle.done());
        return handle.get();
    };
    // Refused (the organisation's value, a lost connection): still allowed, still listed.
    w.backend.failure = "HTTP 403";
    EXPECT_FALSE(remove(mine));
    EXPECT_TRUE(w.allowList.isAllowed(mine));
    EXPECT_EQ(published.back(), both);
    EXPECT_TRUE(w.console.contains("❌ [AllowList] Failed to remove " + mine.substr(0, 8) + ": HTTP 403"));

    w.backend.failure.reset();
    EXPECT_TRUE(remove(mine));
    ASSERT_EQ(w.backend.calls.size(), 2u);
    EXPECT_EQ(w.backend.calls[1].url, "https://backend.test/api/allowlist/" + mine);
    EXPECT_EQ(w.backend.calls[1].method, "DELETE");
    EXPECT_FALSE(w.backend.calls[1].body.has_value());
    EXPECT_FALSE(w.allowList.isAllowed(mine));
    EXPECT_EQ(published.back(), (std::vector<AllowedValue>{{other, ""}}));
    EXPECT_TRUE(w.console.contains("✅ [AllowList] Removed " + mine.substr(0, 8) + "."));
    for (const auto& line : w.console.lines()) EXPECT_EQ(line.find("Xk9"), std::string::npos) << line;
}

TEST(AllowList, PersistWithoutAnEndpointSendsNothing) {
    AllowListWorld w;
    w.backend.base.reset();
    w.persist(sha256Hex("value"));
    EXPECT_TRUE(w.backend.calls.empty());
    EXPECT_TRUE(w.console.lines().empty());
}

TEST(AllowListCoding, AnyTypeOtherThanExactMakesTheWholeAnswerUndecodable) {
    const std::string good = R"({"id":"0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5b","value":")" + sha256Hex("a") +
                             R"(","type":"EXACT"})";
    const auto entries = decodeAllowList("[" + good + "]");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, sha256Hex("a"));
    EXPECT_EQ(entries[0].type, AllowListType::exact);
    EXPECT_EQ(decodeAllowList(nlohmann::json(entries).dump()), entries);

    const std::string faulty[] = {
        "[" + good + R"(,{"id":"0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5c","value":"x","type":"PREFIX"}])",
        "[" + good + R"(,{"id":"0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5c","value":"x","type":"exact"}])",
        "[" + good + R"(,{"id":"0190a4b2-7c1d-7e3f-8a9b-0c1d2e3f4a5c","value":"x"}])",
        R"([{"id":"nope","value":"x","type":"EXACT"}])",
        good,
    };
    for (const auto& body : faulty) EXPECT_THROW(decodeAllowList(body), nlohmann::json::exception) << body;
}

}  // namespace
}  // namespace fl
