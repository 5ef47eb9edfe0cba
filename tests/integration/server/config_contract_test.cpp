/*
 * Integration tests that pin the server's configuration contract as agents and the admin command
 * see it: the JSON shapes served under /api/targeting/apps, /api/secret-rules and /api/allowlist,
 * the all-or-nothing `config import` and its round trip through `config export`, organisation and
 * per-user allow-list entries, and the ETag and If-None-Match answers agents poll with. Each test
 * drives the server through the ServerTest fixture's `get`, `post`, `postJson` and `admin` helpers
 * with the fixture's `token`. Two tests use raw sockets instead, so they see every byte the server
 * writes on a kept-alive connection. Most tests change state with an import or a POST and then
 * read it back, so their steps must run in order.
 */
#include "server_fixture.h"

#include <fstream>

namespace fl::test {
namespace {

using nlohmann::json;

// Sixty-four lower-case hex digits, the form the allow-list accepts: the POST checks below refuse
// `abc` and 63 hex digits followed by a 'g'.
const std::string HASH_A(64, 'a');
// A second valid 64-digit lower-case hex value, used where a test needs a value distinct from
// HASH_A.
const std::string HASH_B = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Replaces any earlier file at `p`, so one path can be reused for successive imports. The stream
// is closed when `out` leaves scope, before the caller runs `admin` on the file.
void writeFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
}

// The agent's decoder needs exactly these shapes; a server that drifts from them silently loses
// applications on every desktop.
void expectMonitoredAppShape(const json& app) {
    // ASSERT_TRUE returns only from this helper, so a non-object app skips the field checks while
    // the calling test goes on with the next app.
    ASSERT_TRUE(app.is_object());
    EXPECT_TRUE(app["id"].is_string());
    EXPECT_TRUE(app["processName"].is_string());
    EXPECT_TRUE(app["isEnabled"].is_boolean());
    ASSERT_TRUE(app["targets"].is_array());
    for (const auto& t : app["targets"]) {
        EXPECT_TRUE(t["id"].is_string());
        // The comparison is exact and case-sensitive, so 'input' fails here, as it does in the
        // refused-import cases below.
        EXPECT_TRUE(t["targetType"] == "Input" || t["targetType"] == "Submit") << t;
        ASSERT_TRUE(t["selectors"].is_array());
        for (const auto& s : t["selectors"]) {
            // All three selector fields must be strings; streaming `s` puts the offending selector
            // into the failure message.
            EXPECT_TRUE(s["type"].is_string() && s["operator"].is_string() && s["value"].is_string()) << s;
        }
    }
}

// With nothing imported, the server serves a built-in list of monitored apps and empty secret-rule
// and allow-list arrays.
TEST_F(ServerTest, TargetingAppsServesTheBuiltInLinuxDefaults) {
    auto res = get("/api/targeting/apps", token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto apps = bodyOf(res);
    ASSERT_TRUE(apps.is_array());
    // Process names go into a set, so the expected defaults are checked by membership, whatever
    // their order and whatever other built-in apps are present.
    std::set<std::string> names;
    for (const auto& app : apps) {
        expectMonitoredAppShape(app);
        names.insert(app["processName"].get<std::string>());
    }
    for (const char* expected : {"Ferrowline Chat GTK", "Ferrowline Chat Qt", "Ferrowline Terminal", "Slack", "Code", "Firefox"})
        EXPECT_TRUE(names.contains(expected)) << expected;
    // Raw bodies are compared with the text "[]", so an empty list must be served as exactly those
    // two bytes, not merely as JSON that parses to an empty array.
    EXPECT_EQ(get("/api/secret-rules", token)->body, "[]");
    EXPECT_EQ(get("/api/allowlist", token)->body, "[]");
}

// Imports a configuration through the admin command, checks that agents receive it over HTTP, and
// then checks that export followed by import and export again reaches a fixed point.
TEST_F(ServerTest, ImportedConfigurationIsWhatAgentsReceiveAndExportRoundTrips) {
    // The secret rule's id is written in lower case and the allow-list entry's id in upper case,
    // so the test covers both an id that gets canonicalised and one that passes through unchanged.
    const json config{
        {"monitoredApps",
         {{{"id", "a1"},
           {"processName", "Chat"},
           {"isEnabled", true},
           {"targets",
            {{{"id", "t1"},
              {"targetType", "Input"},
              {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextArea"}}}}}}}}}},
        {"secretRules",
         {{{"id", "0190a2b4-0000-7000-8000-0000000000aa"}, {"displayName", "API_KEY"}, {"regex", "sk_[A-Za-z0-9]{20}"}}}},
        {"allowlist", {{{"id", "0190A2B4-0000-7000-8000-0000000000BB"}, {"value", HASH_B}, {"type", "EXACT"}}}},
    };
    const auto file = temp.path() / "config.json";
    writeFile(file, config.dump());
    auto imported = admin({"config", "import", file.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    // The served apps must equal the imported array exactly, so for this input the server adds no
    // field and drops none.
    EXPECT_EQ(bodyOf(get("/api/targeting/apps", token)), config["monitoredApps"]);
    const auto rules = bodyOf(get("/api/secret-rules", token));
    ASSERT_EQ(rules.size(), 1u);
    // Rules are compared field by field rather than as a whole array, because the id comes back
    // different from the imported one.
    EXPECT_EQ(rules[0]["id"], "0190A2B4-0000-7000-8000-0000000000AA") << "UUIDs travel in canonical upper case";
    EXPECT_EQ(rules[0]["displayName"], "API_KEY");
    EXPECT_EQ(rules[0]["regex"], "sk_[A-Za-z0-9]{20}");
    // This id was already upper case, so the whole allow-list array comes back unchanged.
    EXPECT_EQ(bodyOf(get("/api/allowlist", token)), config["allowlist"]);

    // The export is written to a file and imported again, which requires export output to be input
    // that import accepts.
    auto exported = admin({"config", "export"});
    ASSERT_EQ(exported.exitCode, 0);
    const auto again = temp.path() / "again.json";
    writeFile(again, exported.out);
    ASSERT_EQ(admin({"config", "import", again.string()}).exitCode, 0);
    // The JSON values are compared after parsing, so the two exports may differ in key order or
    // whitespace and still pass.
    EXPECT_EQ(json::parse(admin({"config", "export"}).out), json::parse(exported.out));
}

// Each case pairs a bad document with text the error output must contain, usually the JSON path of
// the offending field. For example, a target whose type is lower-case 'input' must be reported as
// `monitoredApps[0].targets[0].targetType`.
TEST_F(ServerTest, ABadConfigurationIsRefusedWholeWithTheFieldNamed) {
    // Baseline export, compared byte for byte at the end after every refused import.
    const auto before = admin({"config", "export"}).out;
    // A top-level array must be reported as "body". An object with no known key must produce an
    // error containing "none of".
    const std::vector<std::pair<json, std::string>> cases{
        {{{"secretRules", {{{"id", "0190A2B4-0000-7000-8000-0000000000AA"}, {"displayName", "X"}, {"regex", "(unclosed"}}}}},
         "secretRules[0].regex"},
        {{{"monitoredApps", {{{"id", "a"}, {"processName", "A"}, {"isEnabled", true}, {"targets", {{{"id", "t"}, {"targetType", "input"}, {"selectors", json::array()}}}}}}}},
         "monitoredApps[0].targets[0].targetType"},
        {{{"monitoredApps", {{{"id", "a"}, {"processName", "A"}, {"isEnabled", "yes"}, {"targets", json::array()}}}}},
         "monitoredApps[0].isEnabled"},
        {{{"allowlist", {{{"id", "nope"}, {"value", HASH_A}, {"type", "EXACT"}}}}}, "allowlist[0].id"},
        {{{"allowlist", {{{"id", "0190A2B4-0000-7000-8000-0000000000AA"}, {"value", HASH_A}, {"type", "PREFIX"}}}}},
         "allowlist[0].type"},
        {json::array(), "body"},
        {{{"other", 1}}, "none of"},
    };
    // The same file path is rewritten for each case. The exit code must be exactly 1, not just
    // non-zero.
    for (const auto& [doc, field] : cases) {
        const auto file = temp.path() / "bad.json";
        writeFile(file, doc.dump());
        auto r = admin({"config", "import", file.string()});
        EXPECT_EQ(r.exitCode, 1) << doc;
        EXPECT_NE(r.err.find(field), std::string::npos) << r.err;
    }
    EXPECT_EQ(admin({"config", "export"}).out, before) << "nothing of a refused file is applied";
}

// A second entry with a new id but the same value is answered with 200 instead of 201, and only
// the first entry is kept.
TEST_F(ServerTest, AllowListKeepsOneEntryPerValue) {
    const json first{{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"value", HASH_B}, {"type", "EXACT"}};
    const json sameValue{{"id", "0190A2B4-0000-7000-8000-000000000002"}, {"value", HASH_B}, {"type", "EXACT"}};
    auto created = postJson("/api/allowlist", first);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    auto repeated = postJson("/api/allowlist", sameValue);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->status, 200);
    // The stored array equals `first`, its id included, so the duplicate's id is not stored
    // anywhere.
    EXPECT_EQ(bodyOf(get("/api/allowlist", token)), json::array({first}));
}

TEST_F(ServerTest, AllowListPostChecksEveryField) {
    // Each body fails exactly one check: a short value, a non-hex character within 64 characters,
    // a lower-case type, an id that is not a UUID, a missing id, a numeric id, and a body that is
    // not an object.
    const std::vector<json> bad{
        {{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"value", "abc"}, {"type", "EXACT"}},
        {{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"value", std::string(63, 'a') + "g"}, {"type", "EXACT"}},
        {{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"value", HASH_A}, {"type", "exact"}},
        {{"id", "not-a-uuid"}, {"value", HASH_A}, {"type", "EXACT"}},
        {{"value", HASH_A}, {"type", "EXACT"}},
        {{"id", 7}, {"value", HASH_A}, {"type", "EXACT"}},
        json::array(),
    };
    for (const auto& body : bad) {
        auto res = postJson("/api/allowlist", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
        // Every refusal must also carry a string `error` field in its JSON body.
        EXPECT_TRUE(bodyOf(res)["error"].is_string());
    }
    // None of the refused posts may have stored anything.
    EXPECT_EQ(get("/api/allowlist", token)->body, "[]");
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

// The fixture's user (`token`) and bob each add one entry. Each of them must then read the
// organisation's entries plus their own, while the export holds only the organisation's entries.
TEST_F(ServerTest, AUserReadsTheOrganisationsAllowListAndTheirOwnButNeverAnotherUsers) {
    using nlohmann::json;
    // Three distinct 64-digit values, each made of one repeated hex letter, so every owner's entry
    // is easy to tell apart.
    const std::string orgHash(64, 'c'), aliceHash(64, 'a'), bobHash(64, 'b');
    TempDir files;
    const auto file = files.path() / "config.json";
    const json orgEntry{{"id", "0190A2B4-0000-7000-8000-0000000000C1"}, {"value", orgHash}, {"type", "EXACT"}};
    // An entry imported through the admin command becomes an organisation entry, as opposed to one
    // posted by a user.
    std::ofstream(file) << json{{"allowlist", {orgEntry}}}.dump();
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);

    // addUser works on the store's arguments directly; signIn then returns bob's session token for
    // the HTTP calls that follow.
    addUser(store.args(), "bob", "battery staple");
    const auto bob = signIn(*server, "bob", "battery staple");
    const json aliceEntry{{"id", "0190A2B4-0000-7000-8000-0000000000A1"}, {"value", aliceHash}, {"type", "EXACT"}};
    const json bobEntry{{"id", "0190A2B4-0000-7000-8000-0000000000B1"}, {"value", bobHash}, {"type", "EXACT"}};
    EXPECT_EQ(post("/api/allowlist", aliceEntry.dump(), token)->status, 201);
    EXPECT_EQ(post("/api/allowlist", bobEntry.dump(), bob)->status, 201);
    // Bob adding a value the organisation already allows stores nothing new.
    EXPECT_EQ(post("/api/allowlist", json{{"id", "0190A2B4-0000-7000-8000-0000000000B2"}, {"value", orgHash},
                                          {"type", "EXACT"}}.dump(), bob)->status, 200);

    // Organisation entries come first, then the reader's own, and json arrays compare in order, so
    // this order is part of the contract.
    EXPECT_EQ(json::parse(get("/api/allowlist", token)->body), json::array({orgEntry, aliceEntry}));
    EXPECT_EQ(json::parse(get("/api/allowlist", bob)->body), json::array({orgEntry, bobEntry}));
    // The administrator's export is the organisation's list only.
    const auto exported = json::parse(admin({"config", "export"}).out);
    EXPECT_EQ(exported["allowlist"], json::array({orgEntry}));
}

// Five refused removals run first and must leave both users' lists untouched. Only then is the
// user's own entry removed, twice.
TEST_F(ServerTest, AUserRemovesTheirOwnAllowListEntryButNeitherTheOrganisationsNorAnotherUsers) {
    using nlohmann::json;
    const std::string orgHash(64, 'c'), aliceHash(64, 'a'), bobHash(64, 'b');
    TempDir files;
    const auto file = files.path() / "config.json";
    const json orgEntry{{"id", "0190A2B4-0000-7000-8000-0000000000C1"}, {"value", orgHash}, {"type", "EXACT"}};
    std::ofstream(file) << json{{"allowlist", {orgEntry}}}.dump();
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
    addUser(store.args(), "bob", "battery staple");
    const auto bob = signIn(*server, "bob", "battery staple");
    const json aliceEntry{{"id", "0190A2B4-0000-7000-8000-0000000000A1"}, {"value", aliceHash}, {"type", "EXACT"}};
    const json bobEntry{{"id", "0190A2B4-0000-7000-8000-0000000000B1"}, {"value", bobHash}, {"type", "EXACT"}};
    ASSERT_EQ(post("/api/allowlist", aliceEntry.dump(), token)->status, 201);
    ASSERT_EQ(post("/api/allowlist", bobEntry.dump(), bob)->status, 201);

    // Removes by value, not by id. An empty `with` sends no Authorization header at all, so the
    // 401 case covers a missing session rather than a bad one.
    auto remove = [&](const std::string& value, const std::string& with) {
        auto c = server->client();
        return with.empty() ? c.Delete(("/api/allowlist/" + value).c_str())
                            : c.Delete(("/api/allowlist/" + value).c_str(), bearer(with));
    };
    struct Case {
        const char* what;
        std::string value;
        std::string with;
        int status;
    };
    // Expected statuses: no session gives 401, and the organisation's entry gives 403. Another
    // user's entry, a malformed value and upper-case hex all give 404, the same answer as a value
    // that is absent.
    for (const Case& c : {Case{"without a session", aliceHash, "", 401},
                          Case{"another user's entry", bobHash, token, 404},
                          Case{"the organisation's entry", orgHash, token, 403},
                          Case{"a value that is not a hash", "abc", token, 404},
                          Case{"upper-case hex", std::string(64, 'A'), token, 404}}) {
        // SCOPED_TRACE labels any failure inside this loop with the case's description.
        SCOPED_TRACE(c.what);
        const auto res = remove(c.value, c.with);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
    // The failed removals changed nothing for either reader.
    EXPECT_EQ(json::parse(get("/api/allowlist", token)->body), json::array({orgEntry, aliceEntry}));
    EXPECT_EQ(json::parse(get("/api/allowlist", bob)->body), json::array({orgEntry, bobEntry}));

    const auto removed = remove(aliceHash, token);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200);
    // A successful removal echoes the removed value alongside `removed: true`.
    EXPECT_EQ(bodyOf(removed), (json{{"removed", true}, {"value", aliceHash}}));
    EXPECT_EQ(json::parse(get("/api/allowlist", token)->body), json::array({orgEntry}));
    EXPECT_EQ(json::parse(get("/api/allowlist", bob)->body), json::array({orgEntry, bobEntry}));
    // Gone is gone: a second removal finds nothing, and the value can be allowed again.
    EXPECT_EQ(remove(aliceHash, token)->status, 404);
    // Getting 201 again, not 200, shows the removed value no longer counts as present for this
    // user.
    EXPECT_EQ(post("/api/allowlist", aliceEntry.dump(), token)->status, 201);
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

// Agents ask every sync period whether their configuration changed; the tag must follow the
// content exactly, or they either miss an edit or download everything every time.
TEST_F(ServerTest, ConfigurationAnswersCarryATagThatFollowsTheContentAnd304WhenTheClientHasIt) {
    // Sends a GET with the fixture user's token plus an If-None-Match header carrying exactly the
    // given text.
    auto conditional = [&](const std::string& path, const std::string& tag) {
        auto c = server->client();
        auto headers = bearer(token);
        headers.emplace("If-None-Match", tag);
        return c.Get(path.c_str(), headers);
    };
    // Each of the three configuration lists is checked the same way. `path` is a std::string copy,
    // so it can feed SCOPED_TRACE and the helpers.
    for (const std::string path : {"/api/targeting/apps", "/api/secret-rules", "/api/allowlist"}) {
        SCOPED_TRACE(path);
        const auto first = get(path, token);
        const auto second = get(path, token);
        ASSERT_TRUE(first && second);
        ASSERT_EQ(first->status, 200);
        const std::string tag = first->get_header_value("ETag");
        // A tag must be a quoted string with at least one character inside the quotes, so it is at
        // least 3 characters long.
        ASSERT_GE(tag.size(), 3u);
        EXPECT_EQ(tag.front(), '"');
        EXPECT_EQ(tag.back(), '"');
        // Two requests with no change in between must get the same tag.
        EXPECT_EQ(second->get_header_value("ETag"), tag) << "same content, same tag";

        // Four forms must all match the current tag: the exact tag, its weak form with "W/", a
        // list in which it is the second item, and the wildcard "*". Each must answer 304 with an
        // empty body and repeat the current tag.
        for (const std::string& named : std::vector<std::string>{tag, "W/" + tag, "\"other\", " + tag, "*"}) {
            const auto unchanged = conditional(path, named);
            ASSERT_TRUE(unchanged) << named;
            EXPECT_EQ(unchanged->status, 304) << named;
            EXPECT_TRUE(unchanged->body.empty()) << named;
            EXPECT_EQ(unchanged->get_header_value("ETag"), tag) << named;
        }
        // A tag that matches nothing gets the full 200 answer, with the same body as the
        // unconditional request.
        const auto stale = conditional(path, "\"stale\"");
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->status, 200);
        EXPECT_EQ(stale->body, first->body);

        // Without a valid token a tag reveals nothing: 401 as before.
        auto c = server->client();
        // Only the tag is sent, with no Authorization header.
        const auto anonymous = c.Get(path.c_str(), httplib::Headers{{"If-None-Match", tag}});
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 401);
    }

    // An edit by the administrator (here: one app's group) changes the tag of that list only.
    const auto appsBefore = get("/api/targeting/apps", token);
    // The tags are captured before the edit. The rules list is not touched, so its old tag must
    // still answer 304 afterwards.
    const auto rulesBefore = get("/api/secret-rules", token);
    auto apps = bodyOf(appsBefore);
    ASSERT_FALSE(apps.empty());
    // The edit is a group added to the first app; the whole list is then imported back with that
    // change.
    apps[0]["group"] = "terminal";
    const auto file = temp.path() / "apps.json";
    writeFile(file, json{{"monitoredApps", apps}}.dump());
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);

    const auto appsTag = appsBefore->get_header_value("ETag");
    // The old apps tag no longer matches, so the answer is 200 with a new tag and the edited
    // content.
    const auto edited = conditional("/api/targeting/apps", appsTag);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->status, 200);
    EXPECT_NE(edited->get_header_value("ETag"), appsTag);
    EXPECT_EQ(bodyOf(edited)[0]["group"], "terminal");
    EXPECT_EQ(conditional("/api/secret-rules", rulesBefore->get_header_value("ETag"))->status, 304);

    // Importing the same list again is no change.
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
    // Re-importing identical content keeps the tag. The tag must therefore depend on the content
    // alone, not on the import itself.
    EXPECT_EQ(conditional("/api/targeting/apps", edited->get_header_value("ETag"))->status, 304);
}

// The allow-list's tag is per reader: a user's own entry changes that user's tag only, and an
// organisation entry the administrator adds changes everyone's, so each agent's 30 s question
// sees exactly the changes that concern it.
TEST_F(ServerTest, TheAllowListTagFollowsWhatEachUserReads) {
    using nlohmann::json;
    // A second user, so that tags can be compared per reader.
    addUser(store.args(), "bob", "battery staple");
    const auto bob = signIn(*server, "bob", "battery staple");
    // Returns the status of a conditional allow-list GET made by the given user, or -1 when no
    // response arrived, so a transport failure shows up as a failed comparison instead of a null
    // dereference.
    auto status = [&](const std::string& with, const std::string& tag) {
        auto c = server->client();
        auto headers = bearer(with);
        headers.emplace("If-None-Match", tag);
        const auto r = c.Get("/api/allowlist", headers);
        return r ? r->status : -1;
    };
    // Each user's tag before any entry exists.
    const auto aliceTag = get("/api/allowlist", token)->get_header_value("ETag");
    const auto bobTag = get("/api/allowlist", bob)->get_header_value("ETag");
    ASSERT_FALSE(aliceTag.empty());

    const json aliceEntry{{"id", "0190A2B4-0000-7000-8000-0000000000A1"}, {"value", std::string(64, 'a')}, {"type", "EXACT"}};
    ASSERT_EQ(post("/api/allowlist", aliceEntry.dump(), token)->status, 201);
    EXPECT_EQ(status(token, aliceTag), 200) << "alice's own entry is a change for alice";
    EXPECT_EQ(status(bob, bobTag), 304) << "and none for bob";
    // The user's fresh tag after the post, used to show that the organisation import below changes
    // it.
    const auto aliceNow = get("/api/allowlist", token)->get_header_value("ETag");
    EXPECT_EQ(status(token, aliceNow), 304);

    TempDir files;
    const auto file = files.path() / "config.json";
    const json orgEntry{{"id", "0190A2B4-0000-7000-8000-0000000000C1"}, {"value", std::string(64, 'c')}, {"type", "EXACT"}};
    std::ofstream(file) << json{{"allowlist", {orgEntry}}}.dump();
    // An organisation entry added by import must change both users' tags.
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
    EXPECT_EQ(status(token, aliceNow), 200);
    EXPECT_EQ(status(bob, bobTag), 200);

    // Taking an entry back is a change too.
    const auto beforeRemoval = get("/api/allowlist", token)->get_header_value("ETag");
    auto c = server->client();
    // Removes the user's own entry by value; that removal must change the user's tag as well.
    ASSERT_EQ(c.Delete(("/api/allowlist/" + std::string(64, 'a')).c_str(), bearer(token))->status, 200);
    EXPECT_EQ(status(token, beforeRemoval), 200);
}

TEST_F(ServerTest, AnAppsGroupIsKeptAndAMalformedOneRefused) {
    auto appWithGroup = [](json group) {
        json app{{"id", "a1"}, {"processName", "hexchat"}, {"isEnabled", true}, {"targets", json::array()}};
        if (!group.is_null()) app["group"] = std::move(group);
        return json{{"monitoredApps", json::array({app})}};
    };
    const auto file = temp.path() / "group.json";
    writeFile(file, appWithGroup("chat").dump());
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
    EXPECT_EQ(bodyOf(get("/api/targeting/apps", token))[0]["group"], "chat");

    for (const json& bad : {json(""), json(7), json(std::string(65, 'a')), json("chat apps"), json("<b>")}) {
        SCOPED_TRACE(bad.dump());
        writeFile(file, appWithGroup(bad).dump());
        const auto refused = admin({"config", "import", file.string()});
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.err.find("monitoredApps[0].group"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(bodyOf(get("/api/targeting/apps", token))[0]["group"], "chat") << "a refused file changes nothing";
}

}  // namespace
}  // namespace fl::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fl::test {
namespace {

// Sends `requests` on one kept-alive connection and returns every byte the server wrote until it
// has been quiet for half a second (or 10 s passed).
std::string exchangeOnOneConnection(int port, const std::string& requests) {
    // IPv4 TCP to the loopback address, bypassing the HTTP client so that no bytes the server
    // writes are reparsed or hidden.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns an empty string when the connection fails; the caller's search for a header end then
    // fails.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    (void)::send(fd, requests.data(), requests.size(), 0);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Ends the read when nothing has been readable for 500 ms, or on a poll error.
        if (::poll(&p, 1, 500) <= 0) break;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection and a negative value is an error; either one
        // ends the read.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// A 304 ends at its headers: a byte of body after it would be read as the start of the next
// answer on the same connection, and every request after it would fail.
TEST_F(ServerTest, A304HasNoBodyAndTheConnectionCarriesTheNextRequest) {
    // The current tag is fetched first, so the first pipelined request must be answered with 304.
    const std::string tag = get("/api/secret-rules", token)->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    // Two pipelined requests: a conditional one with the matching tag, then a plain one without
    // If-None-Match, which must get 200.
    const std::string bytes = exchangeOnOneConnection(
        server->port(), "GET /api/secret-rules HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "If-None-Match: " + tag +
                            "\r\n\r\n" + "GET /api/secret-rules HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
    // The first blank line ends the 304's headers, so everything after it must be the next
    // response.
    const auto headersEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headersEnd, std::string::npos) << bytes;
    // `rfind(x, 0) == 0` is a starts-with check.
    EXPECT_EQ(bytes.rfind("HTTP/1.1 304", 0), 0u) << bytes;
    const std::string rest = bytes.substr(headersEnd + 4);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << "after the 304's headers comes the next answer:\n" << bytes;
    // No rules were imported in this test, so the second answer's body is "[]" right after its
    // headers.
    EXPECT_NE(rest.find("\r\n\r\n[]"), std::string::npos) << bytes;
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

// Starts the server with `--header-timeout 1`, so an idle connection is ended soon after its last
// answer.
class IdleConnection : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--header-timeout", "1"}; }
};

// An agent asks every 30 s and its HTTP client keeps connections for reuse. When the server ends
// an idle one it must say nothing: a "408" written there is read by the client as the answer to
// the next request it sends on that connection.
TEST_F(IdleConnection, AnIdleKeptAliveConnectionIsClosedWithoutAWord) {
    // A raw socket again, because the test must see any bytes written after the 200, which an HTTP
    // client would absorb.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The request has no Connection header, so under HTTP/1.1 the connection stays open after the
    // answer.
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string received;
    // The deadline only bounds the test if the server never closes the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Unlike exchangeOnOneConnection, a quiet poll does not end the loop: it keeps waiting
        // until the server closes or the deadline passes.
        if (::poll(&p, 1, 500) <= 0) continue;
        char buffer[4096];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // recv returning 0, or an error, counts as the server having closed the connection.
        if (n <= 0) closed = true;
        else received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the idle connection is ended by the header time";
    // The bytes must start with the 200 for the request and contain no "408" anywhere after it.
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_EQ(received.find("408"), std::string::npos) << received;
}

}  // namespace
}  // namespace fl::test
