/*
 * Tests a service that downloads the list of monitored apps, applies it to a TargetManager, and
 * caches the exact response bytes in a file whose SHA-256 is stored as an anchor in the keychain.
 * The fixture wraps the signed-in ApiClient in ApiBackend and drives every coroutine on a virtual
 * executor, so hourly refreshes and 30-second checks are stepped by advancing time. Results are
 * read from the fake HTTP client, keychain, console and telemetry. The cases cover anchored
 * caching and reload, purging of caches in doubt, refresh pacing with fallback on failure,
 * ETag-based change checks, and a cache write that fails.
 */
#include "backend/api_client.h"
#include "backend/api_error.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "policy/target_service.h"
#include "runtime/async.h"
#include "fake_http_client.h"
#include "runtime/hash.h"
#include "runtime/virtual_executor.h"
#include "signed_in_api.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fl {
namespace {

namespace fs = std::filesystem;
// Both the full downloads and the conditional checks use this path, so every request count below
// filters on it.
constexpr const char* APPS_PATH = "/api/targeting/apps";

// The product's view of the API client, as the services see it.
class ApiBackend : public ConfigurationBackend {
public:
    // The client is held by reference and must outlive the adapter; in the fixture it belongs to
    // the SignedInApi base, which is built before the members.
    explicit ApiBackend(ApiClient& api) : api_(api) {}
    std::optional<std::string> endpoint(std::string_view path) const override { return api_.endpoint(path); }
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override {
        Task<std::string> call = api_.request(std::move(url), std::move(method), std::move(body));
        co_return co_await std::move(call);
    }
    // The held version goes out as If-None-Match; the answer's etag is passed on in both branches
    // so the service can name it in its next check.
    Task<ConditionalAnswer> requestIfChanged(std::string url, std::optional<std::string> heldVersion) override {
        Task<ApiClient::Conditional> call = api_.requestIfNoneMatch(std::move(url), std::move(heldVersion));
        ApiClient::Conditional answer = co_await std::move(call);
        // A 304 becomes an answer with no body, which the service takes as "unchanged" rather than
        // as an empty list.
        if (answer.notModified) co_return ConditionalAnswer{std::nullopt, answer.etag};
        co_return ConditionalAnswer{std::move(answer.body), answer.etag};
    }

private:
    ApiClient& api_;
};

// Each name becomes an app with id name + "-id", e.g. {"Slack"} gives one app "Slack-id";
// encodeTargets produces the same bytes the service will cache and hash.
std::string appsJson(std::vector<std::string> names) {
    std::vector<MonitoredApp> apps;
    for (auto& name : names) apps.push_back(MonitoredApp{name + "-id", name, true, {}, std::nullopt});
    return encodeTargets(apps);
}

class TargetServiceTest : public ::testing::Test, public SignedInApi {
public:
    TargetServiceTest() : SignedInApi("fl-targets") {}

    // One query serves reading, deleting and overwriting the anchor, so tests can make it disagree
    // with the file.
    KeychainQuery anchorQuery() const {
        return {std::string(TargetService::INTEGRITY_KEY), std::nullopt, keychain.accessGroup(), false};
    }
    // Reads the platform keychain directly, not through the service; nullopt when no anchor is
    // stored.
    std::optional<std::string> anchor() const { return platform.keychain.itemValue(anchorQuery()); }
    // A missing file leaves the stream failed and yields an empty string.
    std::string cacheBytes() const {
        std::ifstream in(service.cacheFile(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Replaces the file only; the anchor is untouched, so any change here makes file and anchor
    // disagree.
    void writeCache(const std::string& bytes) {
        std::ofstream(service.cacheFile(), std::ios::binary | std::ios::trunc) << bytes;
    }

    // Runs `task` to its end; the error it ended with, if any.
    std::optional<std::string> run(Task<void> task) {
        // handle.done() after the idle run catches a task still waiting on something the run could
        // not complete.
        auto handle = spawn(main, std::move(task));
        main.runUntilIdle();
        EXPECT_TRUE(handle.done());
        try {
            handle.get();
        } catch (const DomainError& e) {
            // Domain errors are flattened to "domain code message", e.g. "Ferrowline.Targets 403
            // TAMPERING DETECTED: Hash mismatch", which tests compare whole.
            return e.domain() + " " + std::to_string(e.code()) + " " + e.what();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    bool monitors(const std::string& name) const { return targets.isMonitored(name); }
    // Counts every GET of the apps path, both downloads and checks.
    std::size_t fetches() const { return http.requestsTo("GET", APPS_PATH).size(); }
    // The hourly (or retried) downloads, which name no version; the 30-second checks name one.
    std::size_t refreshes() const {
        std::size_t n = 0;
        // A request without If-None-Match adds one; conditional checks add zero.
        for (const auto& r : http.requestsTo("GET", APPS_PATH)) n += !ifNoneMatch(r).has_value();
        return n;
    }
    // Only the first header named exactly "If-None-Match" is returned.
    static std::optional<std::string> ifNoneMatch(const HttpRequest& r) {
        for (const auto& [name, value] : r.headers)
            if (name == "If-None-Match") return value;
        return std::nullopt;
    }
    // A 200 carrying an etag, so the service learns a version to name in later checks.
    static FakeReply tagged(std::string body, std::string tag) {
        return FakeReply::status(200, std::move(body), {{"etag", std::move(tag)}});
    }

    // Members are built in declaration order, so backend and targets exist before service takes
    // references to them.
    ApiBackend backend{api};
    TargetManager targets{console};
    TargetService service{backend, keychain, targets, folder / "Ferrowline", main, telemetry, console};
};

TEST_F(TargetServiceTest, RefreshAppliesTheAnswerAndCachesItsExactBytesUnderTheirAnchor) {
    const std::string body = appsJson({"Slack", "Gnome-terminal"});
    http.route("GET", APPS_PATH, FakeReply::status(200, body));
    EXPECT_EQ(run(service.refresh()), std::nullopt);

    EXPECT_TRUE(service.hasActiveConfiguration());
    EXPECT_TRUE(monitors("slack"));
    EXPECT_TRUE(monitors("gnome-terminal"));
    // The file must hold the response bytes as received, not a re-encoding, or the anchor below
    // would not match.
    EXPECT_EQ(cacheBytes(), body);
    EXPECT_EQ(anchor(), sha256Hex(body));
    // Masked with perms::all so that only owner read and write are compared.
    EXPECT_EQ(fs::status(service.cacheFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(console.contains("✅ [TargetService]: Successfully updated rules for 2 apps."));

    // A later start trusts the file it wrote.
    TargetManager fresh(console);
    // A second service over the same keychain and folder stands for a restart of the agent.
    TargetService next{backend, keychain, fresh, folder / "Ferrowline", main, telemetry, console};
    EXPECT_EQ(run(next.loadFromCache()), std::nullopt);
    EXPECT_TRUE(next.hasActiveConfiguration());
    EXPECT_TRUE(fresh.isMonitored("gnome-terminal"));
    EXPECT_TRUE(console.contains("✅ [TargetService] Verified and loaded 2 apps from cache."));
}

TEST_F(TargetServiceTest, CacheInDoubtIsPurgedWithItsOwnErrorAndNothingIsApplied) {
    const std::string good = appsJson({"Slack"});
    struct Case {
        const char* name;
        std::function<void(TargetServiceTest&)> spoil;
        std::optional<std::string> error;  // nullopt: no error
        bool filePurged;
    };
    const std::vector<Case> cases = {
        {"one changed byte",
         [&](TargetServiceTest& t) {
             std::string bytes = good;
             // Lowercases the first letter of "Slack": the length stays the same, so only the hash
             // comparison can reject it.
             bytes[bytes.find("Slack")] = 's';
             t.writeCache(bytes);
         },
         "Ferrowline.Targets 403 TAMPERING DETECTED: Hash mismatch", true},
        {"truncated file", [&](TargetServiceTest& t) { t.writeCache(good.substr(0, good.size() / 2)); },
         "Ferrowline.Targets 403 TAMPERING DETECTED: Hash mismatch", true},
        {"missing anchor",
         [&](TargetServiceTest& t) {
             // Deleting is a coroutine, so it is driven to its end through run() before the load.
             t.run([](TargetServiceTest* self) -> Task<void> {
                 co_await self->platform.keychain.deleteItem(self->anchorQuery());
             }(&t));
         },
         "Ferrowline.Targets 401 Integrity hash missing", true},
        {"anchor without a file", [&](TargetServiceTest& t) { fs::remove(t.service.cacheFile()); }, std::string{},
         false},
        {"an empty list under a valid anchor",
         [&](TargetServiceTest& t) {
             // The anchor matches the file, so only the empty-list rule is left to reject it.
             t.writeCache("[]");
             t.platform.keychain.putItem(t.anchorQuery(), sha256Hex(std::string("[]")));
         },
         "Ferrowline.Targets 204 Cached rule set is empty", true},
        {"not JSON under a valid anchor",
         [&](TargetServiceTest& t) {
             // The hash matches but parsing fails; the error text is not pinned, only its
             // presence.
             t.writeCache("{nope");
             t.platform.keychain.putItem(t.anchorQuery(), sha256Hex(std::string("{nope")));
         },
         std::string{}, true},
    };
    // Each case starts from a good refresh that rewrites file and anchor, so one case's damage
    // does not carry into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good cache first, from a good refresh.
        http.route("GET", APPS_PATH, FakeReply::status(200, good));
        ASSERT_EQ(run(service.refresh()), std::nullopt);
        c.spoil(*this);
        console.clear();

        TargetManager fresh(console);
        TargetService next{backend, keychain, fresh, folder / "Ferrowline", main, telemetry, console};
        const auto error = run(next.loadFromCache());
        ASSERT_TRUE(error.has_value());
        // An empty expected string means only that some error occurred is checked.
        if (c.error && !c.error->empty()) EXPECT_EQ(*error, *c.error);
        EXPECT_FALSE(next.hasActiveConfiguration());
        EXPECT_FALSE(fresh.isMonitored("slack"));
        // Every case ends without a file, whether purged by the load or removed by the case
        // itself.
        EXPECT_FALSE(fs::exists(next.cacheFile()));
        if (c.filePurged) {
            // The line carries the description alone, without domain and code.
            std::string description = *error;
            // 23 is the 19-character prefix plus the three-digit code and its space:
            // "Ferrowline.Targets 403 TAMPERING DETECTED: Hash mismatch" leaves "TAMPERING
            // DETECTED: Hash mismatch".
            if (description.rfind("Ferrowline.Targets ", 0) == 0) description = description.substr(23);
            EXPECT_TRUE(console.contains("⚠️ [TargetService] Cache corrupted/tampered (" + description + "). Purging."))
               ;
        } else {
            EXPECT_TRUE(console.contains("ℹ️ [TargetService] No cache file found (first run). Will rely on network."));
        }
    }
}

TEST_F(TargetServiceTest, RefreshRunsHourlyAndFailuresKeepTheConfigurationInForce) {
    http.route("GET", APPS_PATH, tagged(appsJson({"Slack"}), "\"v1\""));
    ASSERT_EQ(run(service.refresh()), std::nullopt);
    service.startScheduler();
    EXPECT_TRUE(console.contains("[TargetService] Starting background activity scheduler..."));
    // Only the refresh above has downloaded; starting the scheduler does not download at once.
    EXPECT_EQ(refreshes(), 1u);

    // 3599 s leaves the count at 1; the next second completes the hour and makes the second
    // download.
    main.advance(std::chrono::seconds(3599));
    EXPECT_EQ(refreshes(), 1u);
    main.advance(std::chrono::seconds(1));
    EXPECT_EQ(refreshes(), 2u);

    // What the backend may answer in later hours; none of it discards Slack.
    struct Answer {
        const char* name;
        FakeReply reply;
        // nullptr means the message is not pinned, as for the 204 without a body.
        const char* description;
    };
    std::vector<Answer> answers;
    answers.push_back({"403", FakeReply::status(403, "{}"), "APIError.badResponse"});
    answers.push_back({"204 without a body", FakeReply::status(204, ""), nullptr});
    answers.push_back({"an empty array", FakeReply::status(200, "[]"), "Received empty rule set from backend"});
    answers.push_back({"500", FakeReply::status(500, "oops"), "APIError.badResponse"});
    for (auto& answer : answers) {
        SCOPED_TRACE(answer.name);
        http.route("GET", APPS_PATH, std::move(answer.reply));
        telemetry.clear();
        console.clear();
        // The checks of the hour fail quietly; the hourly refresh reports once.
        main.advance(std::chrono::seconds(3600));
        EXPECT_TRUE(service.hasActiveConfiguration());
        EXPECT_TRUE(monitors("slack"));
        // Exactly one report per hour, however many checks failed in it.
        ASSERT_EQ(telemetry.reports().size(), 1u);
        EXPECT_EQ(telemetry.reports()[0].phase, "Refresh_Failed_Fallback_To_Cache");
        if (answer.description) {
            EXPECT_EQ(telemetry.reports()[0].message, answer.description);
            EXPECT_TRUE(console.contains(std::string("⚠️ [TargetService] Refresh failed (") + answer.description +
                                         "); continuing with existing valid configuration."))
               ;
        }
    }
    // Two downloads before the loop plus one for each of the four answers.
    EXPECT_EQ(refreshes(), 6u);

    // 401 (met by the next check): the session is renewed once and the request sent again with
    // the new token.
    http.routeOnce("GET", APPS_PATH, FakeReply::status(401));
    // The refresh endpoint hands out "tok-2", which the retried request must carry.
    http.route("POST", "/api/auth/refresh-legacy", FakeReply::status(200, R"({"accessToken":"tok-2"})"));
    http.route("GET", APPS_PATH, FakeReply::status(200, appsJson({"Slack", "discord"})));
    main.advance(std::chrono::seconds(3600));
    EXPECT_TRUE(monitors("discord"));
    // The last fetch is the retry, so its Authorization header shows the renewed token.
    const auto lastFetch = http.requestsTo("GET", APPS_PATH).back();
    const auto bearer = std::find_if(lastFetch.headers.begin(), lastFetch.headers.end(),
                                     [](const auto& h) { return h.first == "Authorization"; });
    ASSERT_NE(bearer, lastFetch.headers.end());
    EXPECT_EQ(bearer->second, "Bearer tok-2");

    // After the agent let go, nothing more is fetched.
    service.invalidateScheduler();
    // Five hours after invalidation must add no fetch of any kind.
    const auto before = fetches();
    main.advance(std::chrono::hours(5));
    EXPECT_EQ(fetches(), before);
}

TEST_F(TargetServiceTest, WithoutAnyConfigurationAnUnreachableBackendIsAskedAgainEveryThirtySeconds) {
    // A transport failure, not an HTTP status: the backend cannot be reached at all.
    http.route("GET", APPS_PATH, FakeReply::error(TransportErrorKind::connectionRefused, "connection refused"));
    service.startScheduler();
    const auto error = run(service.refresh());
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(service.hasActiveConfiguration());
    EXPECT_TRUE(service.isAwaitingBackend());
    EXPECT_TRUE(console.contains(
        "❌ [TargetService]: Failed to fetch rules and no valid local cache exists: connection refused"));
    // Nothing is reported to telemetry when there is no configuration to fall back to.
    EXPECT_TRUE(telemetry.reports().empty());

    // Without a configuration the retry pace is 30 s: nothing at 29 s, the second fetch at 30 s.
    main.advance(std::chrono::seconds(29));
    EXPECT_EQ(fetches(), 1u);
    main.advance(std::chrono::seconds(1));
    EXPECT_EQ(fetches(), 2u);

    // The third fetch at 60 s succeeds and leaves the waiting state.
    http.route("GET", APPS_PATH, tagged(appsJson({"Slack"}), "\"v1\""));
    main.advance(std::chrono::seconds(30));
    EXPECT_EQ(fetches(), 3u);
    EXPECT_TRUE(service.hasActiveConfiguration());
    EXPECT_FALSE(service.isAwaitingBackend());
    EXPECT_TRUE(monitors("slack"));
    // Back to the hourly pace for downloads; between them only checks that name the version.
    main.advance(std::chrono::seconds(3599));
    EXPECT_EQ(refreshes(), 3u);
    // Checks that name v1 happen in between but are not counted as downloads.
    EXPECT_GT(fetches(), 3u);
    main.advance(std::chrono::seconds(1));
    EXPECT_EQ(refreshes(), 4u);
}

// An administrator's edit reaches the registry within one check period; while nothing changes a
// check is answered 304 and nothing is decoded, applied or written.
TEST_F(TargetServiceTest, ChangesAreAppliedWithinOneCheckAndA304ChangesNothing) {
    // A list with one malformed app: every decode of it prints one "dropped" line, which counts
    // the parses.
    auto withMalformed = [](std::vector<std::string> names) {
        // The appended entry has only an id, so the parser drops it and prints one "dropped" line
        // per decode.
        auto list = nlohmann::json::parse(appsJson(std::move(names)));
        list.push_back({{"id", "broken"}});
        return list.dump();
    };
    const std::string dropped = "⚠️ [TargetParser] Resiliently dropped";
    auto parses = [&] {
        std::size_t n = 0;
        // Counts lines that begin with the dropped prefix, i.e. decodes of the list.
        for (const auto& line : console.lines()) n += line.rfind(dropped, 0) == 0;
        return n;
    };
    std::string current = withMalformed({"Slack"});
    std::string tag = "\"v1\"";
    std::vector<std::optional<std::string>> named;
    // Records each request's named version and answers 304 only when it matches the current tag,
    // otherwise the full body.
    http.setHandler([&](const HttpRequest& r) {
        named.push_back(ifNoneMatch(r));
        if (ifNoneMatch(r) == tag) return FakeReply::status(304, "", {{"etag", tag}});
        return tagged(current, tag);
    });
    ASSERT_EQ(run(service.refresh()), std::nullopt);
    service.startScheduler();
    ASSERT_EQ(parses(), 1u);
    const auto anchorBefore = anchor();

    main.advance(std::chrono::seconds(30 * 10));
    // 11 = the initial refresh plus ten checks in 300 s.
    ASSERT_EQ(named.size(), 11u) << "one check every 30 s";
    // Index 0 is skipped because the initial refresh names no version.
    for (std::size_t i = 1; i < named.size(); ++i) EXPECT_EQ(named[i], tag) << i;
    EXPECT_EQ(parses(), 1u) << "a 304 is not decoded";
    EXPECT_EQ(console.count("✅ [TargetService]: Successfully updated rules for 1 apps."), 1u);
    EXPECT_EQ(anchor(), anchorBefore);
    EXPECT_TRUE(monitors("slack"));

    // The administrator adds an app: applied, cached and anchored within one period.
    current = withMalformed({"Slack", "hexchat"});
    // Changing the tag makes the held v1 stale, so the next check gets the full body.
    tag = "\"v2\"";
    main.advance(std::chrono::seconds(29));
    EXPECT_FALSE(monitors("hexchat"));
    main.advance(std::chrono::seconds(1));
    EXPECT_TRUE(monitors("hexchat"));
    EXPECT_EQ(parses(), 2u);
    EXPECT_EQ(cacheBytes(), current);
    EXPECT_EQ(anchor(), sha256Hex(current));
    EXPECT_TRUE(console.contains("✅ [TargetService]: Successfully updated rules for 2 apps."));
    main.advance(std::chrono::seconds(30));
    EXPECT_EQ(named.back(), "\"v2\"") << "the next check names the new version";
    EXPECT_EQ(parses(), 2u);

    // A backend that gives no versions: the same bytes again are recognised and not decoded.
    http.setHandler([&](const HttpRequest& r) {
        named.push_back(ifNoneMatch(r));
        return FakeReply::status(200, current);
    });
    main.advance(std::chrono::seconds(90));
    EXPECT_EQ(parses(), 2u);

    // A failing check keeps the list and reports nothing; the hourly refresh does the reporting.
    http.setHandler([](const HttpRequest&) { return FakeReply::status(500, "oops"); });
    telemetry.clear();
    main.advance(std::chrono::seconds(90));
    EXPECT_TRUE(monitors("hexchat"));
    EXPECT_TRUE(telemetry.reports().empty());

    // Started again from the cache, the first check downloads (no version is known yet) and finds
    // the bytes in force: nothing is decoded again.
    TargetManager fresh(console);
    TargetService next{backend, keychain, fresh, folder / "Ferrowline", main, telemetry, console};
    ASSERT_EQ(run(next.loadFromCache()), std::nullopt);
    // Loading from cache decodes once, so this is the new baseline for counting.
    const auto parsesAfterLoad = parses();
    http.setHandler([&](const HttpRequest& r) {
        named.push_back(ifNoneMatch(r));
        if (ifNoneMatch(r) == tag) return FakeReply::status(304, "", {{"etag", tag}});
        return tagged(current, tag);
    });
    const auto before = named.size();
    // Called directly: after a load no version is known, so the request carries no If-None-Match.
    EXPECT_EQ(run([](TargetService* s) -> Task<void> { co_await s->checkForChanges(); }(&next)), std::nullopt);
    ASSERT_EQ(named.size(), before + 1);
    EXPECT_EQ(named.back(), std::nullopt);
    EXPECT_EQ(parses(), parsesAfterLoad);
    EXPECT_EQ(run([](TargetService* s) -> Task<void> { co_await s->checkForChanges(); }(&next)), std::nullopt);
    EXPECT_EQ(named.back(), tag) << "the version learnt from that answer is named next";
    // Both schedulers are stopped so no timer is left pending on the executor.
    service.invalidateScheduler();
    next.invalidateScheduler();
}

TEST_F(TargetServiceTest, AnEmptyFirstAnswerIsAnErrorButNotAWaitForTheBackend) {
    http.route("GET", APPS_PATH, FakeReply::status(200, "[]"));
    EXPECT_EQ(run(service.refresh()), "Ferrowline.Targets 204 Received empty rule set from backend");
    EXPECT_FALSE(service.hasActiveConfiguration());
    // The backend did answer, so the service is not waiting for it to come back.
    EXPECT_FALSE(service.isAwaitingBackend());
    EXPECT_FALSE(fs::exists(service.cacheFile()));
}

TEST_F(TargetServiceTest, ACacheThatCannotBeWrittenIsReportedAndTheNextLoadRejectsTheOldFile) {
    const std::string first = appsJson({"Slack"});
    http.route("GET", APPS_PATH, FakeReply::status(200, first));
    ASSERT_EQ(run(service.refresh()), std::nullopt);
    // The folder turns read-only: the new anchor is stored, the file cannot follow.
    fs::permissions(folder / "Ferrowline", fs::perms::owner_read | fs::perms::owner_exec);
    http.route("GET", APPS_PATH, FakeReply::status(200, appsJson({"Slack", "kitty"})));
    ASSERT_EQ(run(service.refresh()), std::nullopt);
    fs::permissions(folder / "Ferrowline", fs::perms::owner_all);
    // The root user ignores permission bits, so the failed write is only checked when not running
    // as root.
    if (::geteuid() != 0) {
        ASSERT_EQ(telemetry.reports().size(), 1u);
        EXPECT_EQ(telemetry.reports()[0].phase, "Local_Cache_Write");
        // The old bytes remain under the new anchor, so the next load sees a hash mismatch.
        EXPECT_EQ(cacheBytes(), first);
        TargetManager fresh(console);
        TargetService next{backend, keychain, fresh, folder / "Ferrowline", main, telemetry, console};
        EXPECT_EQ(run(next.loadFromCache()), "Ferrowline.Targets 403 TAMPERING DETECTED: Hash mismatch");
    }
    // The new list is applied in memory whether or not the cache write succeeded.
    EXPECT_TRUE(monitors("kitty"));
}

}  // namespace
}  // namespace fl
