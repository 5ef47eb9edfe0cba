/*
 * Drives the server's admin console over HTTP the way a browser would, and checks its contract:
 * who may see pages or make changes, the form-token and session rules, caps on request bodies,
 * HTML and CSV escaping, and that every accepted change reaches the agents' API and leaves an
 * audit row. Free helpers fetch the sign-in form, post credentials with the form cookie and token,
 * and wrap the resulting session cookie in a ConsoleBrowser that sends it on each request and
 * reads a fresh token before each post. ConsoleTest adds a second, non-administrator account and
 * signs the administrator in lazily, once per test. Its subclasses start the server with other
 * arguments to test publishing, throttling and session lifetimes, and the shared CHANGES and PAGES
 * tables let the access tests cover every route.
 */
#include "policy/policies_service.h"
#include "policy/policy_manager.h"
#include "policy/policy_model.h"
#include "runtime/hash.h"
#include "server_fixture.h"
#include "zip_builder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;

// The value of the cookie `name` among a response's Set-Cookie headers, with its attributes.
std::string setCookie(const httplib::Result& res, const std::string& name) {
    // Each Set-Cookie header is a separate value, so all of them are walked. rfind at position 0
    // is a prefix test, and the '=' is part of the prefix: asking for "fl_console" does not match
    // "fl_console_form=...". The first match wins.
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
        const auto header = res->get_header_value("Set-Cookie", i);
        if (header.rfind(name + "=", 0) == 0) return header;
    }
    // An empty string means the response set no such cookie; the tests use this to check that a
    // refused sign-in opened no session.
    return {};
}

// Keeps only the name=value part that a Cookie request header needs. For example, "fl_console=abc;
// Path=/admin" becomes "fl_console=abc". With no ';' at all, find gives npos and the whole string
// is kept.
std::string cookiePair(const std::string& setCookieHeader) { return setCookieHeader.substr(0, setCookieHeader.find(';')); }

// Reads the value of the first hidden input named csrf in a page. It returns an empty string when
// the page has none, so a missing token shows up as an empty value and not as an exception.
std::string formToken(const std::string& html) {
    std::smatch m;
    // Static, so the pattern is compiled once and not on every call.
    static const std::regex token(R"re(name="csrf" value="([^"]+)")re");
    return std::regex_search(html, m, token) ? m[1].str() : std::string();
}

// A browser on the console: its session cookie, and the pages and forms it uses.
struct ConsoleBrowser {
    // Not owned; the fixture's server must outlive every browser made from it.
    const ServerProcess* server = nullptr;
    std::string cookie;  // "fl_console=..."

    // Each request uses a new client and sends only the session cookie, so no other cookie carries
    // over between calls.
    httplib::Result get(const std::string& path) const {
        auto c = server->client();
        return c.Get(path, httplib::Headers{{"Cookie", cookie}});
    }
    // The form token the console puts into the page's forms.
    std::string token() const {
        // The accounts page is tried first. If it is not a 200, as for an account without the
        // administrator role, the incidents page is used instead; the test for refused accounts
        // shows that its 403 page still carries a token.
        const auto page = get("/admin/accounts");
        return page && page->status == 200 ? formToken(page->body) : formToken(get("/admin/incidents")->body);
    }
    // fields is taken by value, so adding the token never alters the caller's table. The token is
    // read again on every call, which costs one page load per post.
    httplib::Result post(const std::string& path, httplib::Params fields, bool withToken = true) const {
        if (withToken) fields.emplace("csrf", token());
        auto c = server->client();
        return c.Post(path, httplib::Headers{{"Cookie", cookie}}, fields);
    }
};

// The form is fetched first because it sets the fl_console_form cookie, and the posted token has
// to match that cookie. Passing withToken false leaves the cookie in place but drops the token;
// the server then redirects to error=expired. The raw result is returned without checks so that
// tests can look at refusals.
httplib::Result postConsoleSignIn(const ServerProcess& server, const std::string& name, const std::string& password,
                                  bool withToken = true) {
    auto c = server.client();
    const auto form = c.Get("/admin/login");
    httplib::Params fields{{"username", name}, {"password", password}};
    if (withToken) fields.emplace("csrf", formToken(form->body));
    // Only the form cookie is sent, so this sign-in starts from no session whatever the caller
    // already holds.
    return c.Post("/admin/login", httplib::Headers{{"Cookie", cookiePair(setCookie(form, "fl_console_form"))}}, fields);
}

// EXPECT rather than ASSERT: a failed sign-in still returns a browser, whose empty cookie makes
// the test's later requests fail visibly.
ConsoleBrowser consoleSignIn(const ServerProcess& server, const std::string& name, const std::string& password) {
    const auto res = postConsoleSignIn(server, name, password);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/admin/incidents");
    const auto cookie = setCookie(res, "fl_console");
    EXPECT_FALSE(cookie.empty()) << name << " got no console session";
    return ConsoleBrowser{&server, cookiePair(cookie)};
}

// Builds one incident in the form an agent syncs. n only fills the id and the rule id; the other
// fields come from the arguments or stay fixed.
json incident(int n, const std::string& user_app, const std::string& action, const std::string& time,
              const std::string& labels) {
    char id[64];
    // %012d pads n to twelve digits, so n=1 gives "0190A2B4-0000-7000-8000-000000000001". That is
    // the detail id listed in PAGES and fetched in the incidents test.
    std::snprintf(id, sizeof id, "0190A2B4-0000-7000-8000-%012d", n);
    // metadata is a JSON object serialised into a string, with the labels as one comma-separated
    // value; the label filters and the CSV labels column read from it.
    return {{"id", id},
            {"ruleId", "rule-" + std::to_string(n)},
            {"appName", user_app},
            {"actionTaken", action},
            {"timestamp", time},
            {"snippetHash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"metadata", json{{"entity_types", labels}}.dump()},
            {"synced", false}};
}

// Every change the console offers, with fields that would succeed for an administrator.
const std::vector<std::pair<std::string, httplib::Params>> CHANGES{
    {"/admin/apps", {{"processName", "HexChat"}, {"group", "chat"}, {"enabled", "1"}}},
    {"/admin/apps/disable", {{"id", "xterm"}}},
    {"/admin/apps/enable", {{"id", "xterm"}}},
    {"/admin/apps/remove", {{"id", "xterm"}}},
    {"/admin/policies", {{"group", "chat"}, {"lines", "API_KEY Audit"}}},
    {"/admin/rules", {{"displayName", "TOKEN"}, {"regex", "tok_[0-9]{8}"}}},
    {"/admin/rules/remove", {{"id", "00000000-0000-4000-8000-000000000000"}}},
    {"/admin/rules/test", {{"pattern", "a+"}, {"sample", "aaa"}}},
    {"/admin/allowlist/remove", {{"value", std::string(64, 'a')}}},
    {"/admin/accounts", {{"username", "mallory"}, {"password", "pw"}, {"administrator", "1"}}},
    {"/admin/accounts/password", {{"reset-username", "alice"}, {"new-password", "taken over"}}},
    {"/admin/accounts/disable", {{"username", "alice"}}},
    {"/admin/accounts/enable", {{"username", "alice"}}},
    {"/admin/accounts/grant-admin", {{"username", "bob"}}},
    {"/admin/accounts/revoke-admin", {{"username", "alice"}}},
};
// Every GET route of the console, including the CSV export and the detail page of incident 1. The
// access tests expect each one to redirect when there is no session and to return 403 for a
// non-administrator.
const std::vector<std::string> PAGES{"/admin/",       "/admin/incidents", "/admin/incidents.csv",
                                     "/admin/incidents/0190A2B4-0000-7000-8000-000000000001",
                                     "/admin/devices", "/admin/apps",      "/admin/policies", "/admin/rules",
                                     "/admin/allowlist", "/admin/models",   "/admin/accounts", "/admin/audit"};

// Fixture for the console tests. On top of the server and store from ServerTest, it adds a second
// account, a way to count audit rows, and a cached administrator session.
class ConsoleTest : public ServerTest {
protected:
    // The base setup has to run first, because the command below needs its store. The password
    // goes in on stdin, and an ASSERT failure here stops the test before it runs.
    void SetUp() override {
        ServerTest::SetUp();  // alice, the store's first account: an administrator
        ASSERT_EQ(runServerCommand(withStore({"user", "add", "bob", "--password-stdin"}), "bob's password\n").exitCode, 0);
    }
    // Puts the store's own arguments in front, so the command acts on the store the running server
    // uses. For example, {"user","add","bob"} becomes the store arguments followed by those three.
    std::vector<std::string> withStore(std::vector<std::string> args) const {
        auto where = store.args();
        where.insert(where.end(), args.begin(), args.end());
        return where;
    }
    // The rows of the audit log as the console shows it.
    std::size_t auditRows() {
        // Goes through alice(), so calling this signs the administrator in if that has not
        // happened yet in the test.
        const std::string body = alice().get("/admin/audit")->body;
        std::size_t rows = 0;
        // Counts the markup that starts a table row. Searching again from at + 1 skips the match
        // just found, so a page with two rows counts 2.
        for (auto at = body.find("<tr><td>"); at != std::string::npos; at = body.find("<tr><td>", at + 1)) ++rows;
        // When the empty-log message is present, the result is 0 whatever the count, so other row
        // markup on that page is never counted as a change.
        return body.find("No change has been made") != std::string::npos ? 0 : rows;
    }
    // Signs in on the first call only; later calls in the same test return the same session, and
    // so the same cookie.
    ConsoleBrowser& alice() {
        if (!alice_) alice_ = consoleSignIn(*server, "alice", "correct horse");
        return *alice_;
    }
    // Empty until alice() is first called. Each test gets a new fixture, so a session never
    // carries over from one test to the next.
    std::optional<ConsoleBrowser> alice_;
};

// Checks which accounts hold the administrator role, and that granting or revoking it on the
// command line counts at once.
TEST_F(ConsoleTest, TheFirstAccountAndAccountsAddedWithAdminAreAdministrators) {
    EXPECT_EQ(alice().get("/admin/incidents")->status, 200) << "the store's first account";
    // Opened before any grant. The same session is used again below to show that the role is
    // checked on each request.
    const auto bob = consoleSignIn(*server, "bob", "bob's password");
    EXPECT_EQ(bob.get("/admin/incidents")->status, 403) << "later accounts are users unless made administrators";

    // With --admin, the new account is an administrator from the start.
    const auto added = runServerCommand(withStore({"user", "add", "carol", "--admin", "--password-stdin"}), "pw\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out, "user carol added (administrator)\n");
    EXPECT_EQ(consoleSignIn(*server, "carol", "pw").get("/admin/apps")->status, 200);

    // The role counts at once, also for a session already open.
    ASSERT_EQ(runServerCommand(withStore({"user", "admin", "bob", "--grant"})).exitCode, 0);
    // The session opened while the account was a user now passes, so the role is not fixed when
    // the session is made.
    EXPECT_EQ(bob.get("/admin/incidents")->status, 200);
    ASSERT_EQ(runServerCommand(withStore({"user", "admin", "bob", "--revoke"})).exitCode, 0);
    EXPECT_EQ(bob.get("/admin/incidents")->status, 403);
    // With the other administrator demoted first, only one is left, so the next revoke has to be
    // refused.
    ASSERT_EQ(runServerCommand(withStore({"user", "admin", "carol", "--revoke"})).exitCode, 0);
    const auto last = runServerCommand(withStore({"user", "admin", "alice", "--revoke"}));
    EXPECT_EQ(last.exitCode, 1) << "the last administrator keeps the role";
    EXPECT_NE(last.err.find("last enabled administrator"), std::string::npos) << last.err;
}

// Checks that a signed-in account without the role is refused on every page and every change, and
// that nothing it tries takes effect.
TEST_F(ConsoleTest, AnAccountWithoutTheRoleGets403OnEveryPageAndChangeAndChangesNothing) {
    const auto bob = consoleSignIn(*server, "bob", "bob's password");
    // Read from the 403 page that a non-administrator gets. The token is valid for this session,
    // so every refusal below comes from the role check and not from a missing token.
    const auto bobToken = formToken(bob.get("/admin/incidents")->body);
    ASSERT_FALSE(bobToken.empty()) << "the refusal page still lets bob sign out";
    for (const auto& path : PAGES) {
        const auto res = bob.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 403) << path;
        // The refusal page must not carry the administrator's password.
        EXPECT_EQ(res->body.find("correct horse"), std::string::npos);
    }
    // The binding copies each entry, so adding the token does not change CHANGES for later tests.
    for (auto [path, fields] : CHANGES) {
        fields.emplace("csrf", bobToken);
        auto c = server->client();
        // Posts with the one token read above instead of ConsoleBrowser::post, which would load a
        // page again for every change.
        const auto res = c.Post(path, httplib::Headers{{"Cookie", bob.cookie}}, fields);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 403) << path;
    }
    // auditRows signs in as the administrator, so the page can be read even though this session
    // cannot read it.
    EXPECT_EQ(auditRows(), 0u);
    // A 64-character agent token for the original password shows that the password reset listed in
    // CHANGES did not happen.
    EXPECT_EQ(signIn(*server, "alice", "correct horse").size(), 64u) << "alice's password was not reset";
    // The disable and revoke-admin entries in CHANGES were refused too, so a new administrator
    // session still works.
    EXPECT_TRUE(consoleSignIn(*server, "alice", "correct horse").get("/admin/incidents")->status == 200)
        << "alice is still an enabled administrator";
}

// Checks that without a valid console session, pages redirect to sign-in and changes are refused
// outright.
TEST_F(ConsoleTest, WithoutASessionPagesSendToTheSignInAndChangesAreRefused) {
    auto c = server->client();
    // A single client serves the whole loop, and no cookie is ever set on it.
    for (const auto& path : PAGES) {
        const auto res = c.Get(path);
        EXPECT_EQ(res->status, 303) << path;
        EXPECT_EQ(res->get_header_value("Location"), "/admin/login") << path;
    }
    // A forged or agent credential is no console session.
    for (const httplib::Headers& headers : {httplib::Headers{{"Cookie", "fl_console=" + std::string(64, '0')}},
                                            bearer(token)}) {
        // A made-up cookie and an agent's bearer token are both treated as no session: pages
        // redirect, posts get 403.
        EXPECT_EQ(c.Get("/admin/apps", headers)->status, 303);
        // Changes get 403 rather than a redirect, so a post made with no session never reaches a
        // form handler.
        for (const auto& [path, fields] : CHANGES) EXPECT_EQ(c.Post(path, headers, fields)->status, 403) << path;
    }
    // None of the refused posts left an audit row.
    EXPECT_EQ(auditRows(), 0u);
}

// Checks that a request body is read only for a console form, and only up to a cap.
TEST_F(ConsoleTest, OnlyTheConsolesFormsHaveTheirBodiesRead) {
    auto c = server->client();
    // 1 MiB, far larger than any form needs.
    const std::string large(1 << 20, 'a');
    // An unknown route is refused with 404.
    const auto unknown = c.Post("/admin/nothing", large, "application/x-www-form-urlencoded");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Connection: close shows the server answered without reading the body, and will not reuse a
    // connection that still has unread bytes on it.
    EXPECT_EQ(unknown->get_header_value("Connection"), "close") << "refused before its body was read";
    // A page route refuses a post with 404 even with a valid session, so a large body sent to a
    // page is never read either.
    const auto page = c.Post("/admin/incidents", httplib::Headers{{"Cookie", alice().cookie}}, large,
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404) << "a page is no form";
    // About 20 KiB in one field of a real form is refused with 413, so the form cap is below that
    // size.
    const auto form = alice().post("/admin/apps", {{"processName", large.substr(0, 20 * 1024)}});
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 413) << "a form's body is capped";
}

// Checks that every change needs the form token of the session that posts it.
TEST_F(ConsoleTest, EveryChangeNeedsAFormTokenOfTheSameSession) {
    // A second session of the same account. Its token has to be refused in the first session,
    // which shows that tokens belong to a session and not to an account.
    const auto other = consoleSignIn(*server, "alice", "correct horse");
    const auto othersToken = formToken(other.get("/admin/apps")->body);
    for (const auto& [path, fields] : CHANGES) {
        // Without a token, every change in the table gets 403.
        EXPECT_EQ(alice().post(path, fields, false)->status, 403) << path << " without a token";
        auto forged = fields;
        forged.emplace("csrf", othersToken);
        // The first session's cookie is sent with the second session's token, and that gets 403 as
        // well.
        EXPECT_EQ(server->client().Post(path, httplib::Headers{{"Cookie", alice().cookie}}, forged)->status, 403)
            << path << " with another session's token";
    }
    EXPECT_EQ(auditRows(), 0u);
    // Through the agents' API, no app from the table was added.
    const auto apps = bodyOf(get("/api/targeting/apps", token));
    EXPECT_TRUE(std::none_of(apps.begin(), apps.end(), [](const json& a) { return a["processName"] == "HexChat"; }));
}

// Checks the sign-in flow: the redirect after each post, the form token, the session cookie's
// attributes and the server-side sign-out.
TEST_F(ConsoleTest, SignInFollowsPostRedirectGetWithTokenAndThrottle) {
    // Without the form token, even the right password only redirects to the expired notice.
    EXPECT_EQ(postConsoleSignIn(*server, "alice", "correct horse", false)->get_header_value("Location"),
              "/admin/login?error=expired");
    const auto wrong = postConsoleSignIn(*server, "alice", "wrong");
    EXPECT_EQ(wrong->status, 303);
    // A wrong password gets the same 303 status, with the error in the query string.
    EXPECT_EQ(wrong->get_header_value("Location"), "/admin/login?error=incorrect");
    // No session cookie comes with a failed sign-in.
    EXPECT_TRUE(setCookie(wrong, "fl_console").empty());

    const auto ok = postConsoleSignIn(*server, "alice", "correct horse");
    const auto cookie = setCookie(ok, "fl_console");
    for (const char* attribute : {"; Path=/admin", "; HttpOnly", "; SameSite=Strict"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    // Secure is not set because the tests speak plain HTTP on loopback, where a browser would not
    // send a Secure cookie back.
    EXPECT_EQ(cookie.find("; Secure"), std::string::npos) << "plain HTTP on loopback";

    const auto page = server->client().Get("/admin/login");
    // The sign-in page forbids every source by default and carries no script.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->body.find("<script"), std::string::npos);

    // Signing out ends the session on the server, not only in the browser.
    const ConsoleBrowser browser{&*server, cookiePair(cookie)};
    // Sign-out is a post with a token, and it redirects to the signed-out notice.
    EXPECT_EQ(browser.post("/admin/logout", {})->get_header_value("Location"), "/admin/login?error=signed-out");
    // The old cookie now gets the redirect to sign-in, so the server dropped the session rather
    // than only expiring the cookie.
    EXPECT_EQ(browser.get("/admin/incidents")->status, 303);
}

// Checks adding, disabling and removing apps through the console, what the agents then receive,
// and the audit rows each change leaves.
TEST_F(ConsoleTest, AddingAnAppReachesAgentsAndIsAudited) {
    // Each input line becomes its own target. In the submit line, '&' joins two selectors into one
    // target.
    const auto added = alice().post("/admin/apps", {{"processName", "HexChat"},
                                                    {"group", "chat"},
                                                    {"input", "Role Equals AXTextField\nRole Equals AXTextArea"},
                                                    {"submit", "Role Equals AXButton & Name StartsWith Send"},
                                                    {"enabled", "1"}});
    ASSERT_EQ(added->status, 303) << added->body;
    // The redirect carries the outcome in done=, following the post-redirect-get pattern.
    EXPECT_EQ(added->get_header_value("Location"), "/admin/apps?done=app-added");

    // The agents' own endpoint, read with the agent token, shows the result.
    const auto apps = bodyOf(get("/api/targeting/apps", token));
    // The id is found in lowercase, so it is derived from the process name by lowercasing it.
    const auto hexchat = std::find_if(apps.begin(), apps.end(), [](const json& a) { return a["id"] == "hexchat"; });
    ASSERT_NE(hexchat, apps.end()) << "agents pull it like any other configuration";
    EXPECT_EQ((*hexchat)["processName"], "HexChat");
    EXPECT_EQ((*hexchat)["isEnabled"], true);
    // Three targets: the two input lines, then the one submit line.
    ASSERT_EQ((*hexchat)["targets"].size(), 3u);
    EXPECT_EQ((*hexchat)["targets"][0]["targetType"], "Input");
    // The second input line's selector sits at index 1, so targets keep the order of the lines.
    EXPECT_EQ((*hexchat)["targets"][1]["selectors"][0]["value"], "AXTextArea") << "input targets keep their order";
    EXPECT_EQ((*hexchat)["targets"][2]["selectors"],
              json::parse(R"([{"type":"Role","operator":"Equals","value":"AXButton"},
                              {"type":"Name","operator":"StartsWith","value":"Send"}])"));

    // Without targets the group's usual ones; a second app with the same id is refused.
    ASSERT_EQ(alice().post("/admin/apps", {{"processName", "Pidgin"}, {"group", "terminal"}})->status, 303);
    // A process name that only differs in case gives the same id, so the app is refused as one
    // that exists already.
    const auto again = alice().post("/admin/apps", {{"processName", "hexchat"}, {"group", "chat"}});
    EXPECT_EQ(again->status, 400);
    EXPECT_NE(again->body.find("exists already"), std::string::npos);
    // Refused with 400: an empty name, an unknown group, a selector with no operator or value, an
    // unknown selector type, and an explicit id containing a space and '!'.
    for (const auto& bad : std::vector<httplib::Params>{
             {{"processName", ""}, {"group", "chat"}},
             {{"processName", "X"}, {"group", "nonsense"}},
             {{"processName", "X"}, {"group", "chat"}, {"input", "Role"}},
             {{"processName", "X"}, {"group", "chat"}, {"input", "Colour Equals red"}},
             {{"processName", "X"}, {"id", "bad id!"}, {"group", "chat"}},
         }) {
        EXPECT_EQ(alice().post("/admin/apps", bad)->status, 400) << bad.begin()->second;
    }

    // Disabling keeps the app but sets isEnabled to false in what agents pull.
    ASSERT_EQ(alice().post("/admin/apps/disable", {{"id", "hexchat"}})->status, 303);
    const auto after = bodyOf(get("/api/targeting/apps", token));
    // The app is still listed, so the find_if result can be dereferenced here.
    EXPECT_EQ(std::find_if(after.begin(), after.end(), [](const json& a) { return a["id"] == "hexchat"; })->at("isEnabled"),
              false);
    ASSERT_EQ(alice().post("/admin/apps/remove", {{"id", "pidgin"}})->status, 303);
    // A second removal finds nothing and gets 404.
    EXPECT_EQ(alice().post("/admin/apps/remove", {{"id", "pidgin"}})->status, 404);

    // The audit page shows the stored JSON HTML-escaped, so quotes appear as &quot;.
    const auto log = alice().get("/admin/audit")->body;
    for (const char* what : {"app.add", "app.disable", "app.remove"}) EXPECT_NE(log.find(what), std::string::npos) << what;
    // The disable row records the after state with isEnabled false, and the before state with
    // true.
    EXPECT_NE(log.find("&quot;isEnabled&quot;:false"), std::string::npos) << "the after state";
    EXPECT_NE(log.find("&quot;isEnabled&quot;:true"), std::string::npos) << "the before state";
    // Four rows: the two adds, the disable and the first removal. The five invalid adds, the
    // duplicate and the second removal left none.
    EXPECT_EQ(auditRows(), 4u) << "refused changes leave no row";
}

// A group's policy edited in the console is what agents pull next: the tag changes, the agent's own
// decoder reads it, and each change leaves an audit row with the lines before and after.
TEST_F(ConsoleTest, AGroupsPolicyIsEditedServedToAgentsAndAudited) {
    // Pulls the policies as an agent does. With a tag, it sends If-None-Match, so an unchanged
    // policy costs only a 304.
    auto pull = [&](const std::string& tag) {
        auto c = server->client();
        auto headers = bearer(token);
        if (!tag.empty()) headers.emplace("If-None-Match", tag);
        return c.Get("/api/policies", headers);
    };
    // The empty tag sends no If-None-Match header, so the full body and its ETag come back.
    const auto first = pull("");
    ASSERT_EQ(first->status, 200);
    const auto tag = first->get_header_value("ETag");
    EXPECT_EQ(pull(tag)->status, 304);
    // Decoded with the agent-side model, so the test reads the body the same way an agent would.
    auto decoded = json::parse(first->body).get<std::vector<PolicyEntity>>();
    ASSERT_EQ(decoded.size(), 1u);
    // A fresh store serves the policy agents had built in: in a terminal, a key sent with curl gets
    // the secure options, any other key is blocked; in a chat app, the secure options.
    auto actionFor = [](const PolicyEntity& policy, const std::string& group, const std::string& label,
                        const std::string& text) -> std::string {
        // Evaluates a policy the way the agent does. Rules are tried in order and the first one
        // matching gives the action. A rule matches when, in any of its condition groups, all
        // conditions hold for the group, label and text. When no rule matches, the result is
        // "none".
        const auto subjects = makeConditionSubjects(group, label, text);
        for (const auto& rule : policy.rules)
            for (const auto& g : rule.conditions)
                if (std::all_of(g.conditions.begin(), g.conditions.end(),
                                [&](const PolicyCondition& c) { return conditionHolds(c, subjects); }))
                    return std::string(rawValue(rule.action));
        return "none";
    };
    // The built-in default policy is the reference. The served copy has to give the same action
    // for every sample below.
    const auto builtIn = PoliciesService::createDefaultPolicy();
    // 7 groups × 3 labels × 3 texts make 63 combinations. "Unknown" is among the groups, for apps
    // that have no group.
    for (const std::string group : {"terminal", "code", "cursor", "slack", "chat", "browser", "Unknown"})
        for (const std::string label : {"API_KEY", "PASSWORD", "EMAIL"})
            for (const std::string text : {"curl -d @x", "export K=1", "echo hi"})
                EXPECT_EQ(actionFor(decoded[0], group, label, text), actionFor(builtIn, group, label, text))
                    << group << " " << label << " " << text;
    EXPECT_EQ(actionFor(decoded[0], "terminal", "API_KEY", "curl -H key"), "BlockRemediate");
    EXPECT_EQ(actionFor(decoded[0], "terminal", "API_KEY", "echo key"), "Block");
    EXPECT_EQ(actionFor(decoded[0], "chat", "PASSWORD", "hi"), "BlockRemediate");
    EXPECT_EQ(actionFor(decoded[0], "Unknown", "API_KEY", "hi"), "BlockRemediate");

    // The posted lines mix CRLF and LF line ends, double spaces and blank trailing lines. Each
    // line reads as a label, an action, and optional text that limits where the line applies.
    const auto saved = alice().post("/admin/policies", {{"group", "chat"}, {"lines", "API_KEY Warn\r\nPASSWORD Audit  wifi <b>\n\n"}});
    ASSERT_EQ(saved->status, 303) << saved->body;
    EXPECT_EQ(saved->get_header_value("Location"), "/admin/policies?done=policy-saved");
    // The old tag no longer matches the new policy, so the full body comes back.
    const auto changed = pull(tag);
    ASSERT_EQ(changed->status, 200) << "agents asking with the old tag get the new policy";
    decoded = json::parse(changed->body).get<std::vector<PolicyEntity>>();
    EXPECT_EQ(actionFor(decoded[0], "chat", "API_KEY", "x"), "Warn");
    // The words after the action limit the line: a text containing "wifi <b>" gets Audit, and the
    // next sample, which lacks them, gets no action at all.
    EXPECT_EQ(actionFor(decoded[0], "chat", "PASSWORD", "my wifi <b> pass"), "Audit");
    EXPECT_EQ(actionFor(decoded[0], "chat", "PASSWORD", "other"), "none");
    // Only the chat group's lines were replaced.
    EXPECT_EQ(actionFor(decoded[0], "terminal", "API_KEY", "echo key"), "Block") << "other groups unchanged";

    const auto page = alice().get("/admin/policies")->body;
    // The text the user entered is shown escaped in the editor, never as raw markup.
    EXPECT_NE(page.find("wifi &lt;b&gt;"), std::string::npos) << "shown escaped";
    EXPECT_EQ(page.find("wifi <b>"), std::string::npos);
    EXPECT_EQ(auditRows(), 1u);
    const auto log = alice().get("/admin/audit")->body;
    EXPECT_NE(log.find("policy.set"), std::string::npos);
    EXPECT_NE(log.find("&quot;action&quot;:&quot;Warn&quot;"), std::string::npos) << "the after state";
    // The before state holds the chat group's default action, and the after state holds Warn.
    EXPECT_NE(log.find("&quot;action&quot;:&quot;BlockRemediate&quot;"), std::string::npos) << "the before state";

    // Refused: nothing stored, no audit row, agents keep their tag.
    const auto now = changed->get_header_value("ETag");
    std::string many;
    // 65 lines, more than the editor accepts.
    for (int i = 0; i < 65; ++i) many += "API_KEY Block\n";
    struct Case {
        const char* what;
        httplib::Params fields;
    };
    // Each case is refused with 400: an unknown action, a missing action, a label with a hyphen, a
    // group name with a space, a control character in the text, too many lines, and empty lines
    // for a group that has no policy to remove.
    for (const auto& c : std::vector<Case>{{"unknown action", {{"group", "chat"}, {"lines", "API_KEY Delete"}}},
                                           {"no action", {{"group", "chat"}, {"lines", "API_KEY"}}},
                                           {"label with a space", {{"group", "chat"}, {"lines", "API-KEY Block"}}},
                                           {"bad group", {{"group", "chat room"}, {"lines", "API_KEY Block"}}},
                                           {"control character", {{"group", "chat"}, {"lines", "API_KEY Block a\x01b"}}},
                                           {"too many lines", {{"group", "chat"}, {"lines", many}}},
                                           {"removing a group without a policy", {{"group", "editor"}, {"lines", ""}}}}) {
        const auto res = alice().post("/admin/policies", c.fields);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, 400) << c.what;
    }
    // Nothing was stored, so the agent's tag still matches.
    EXPECT_EQ(pull(now)->status, 304);
    EXPECT_EQ(auditRows(), 1u);

    // A new group, then its removal: its apps fall back to the Unknown group's policy.
    ASSERT_EQ(alice().post("/admin/policies", {{"group", "editor"}, {"lines", "PASSWORD Block"}})->status, 303);
    // Pulled without a tag so that a full body always comes back.
    decoded = json::parse(pull("")->body).get<std::vector<PolicyEntity>>();
    EXPECT_EQ(actionFor(decoded[0], "editor", "PASSWORD", "x"), "Block");
    // Empty lines remove the group's policy, and the redirect reports policy-removed.
    const auto removed = alice().post("/admin/policies", {{"group", "editor"}, {"lines", ""}});
    ASSERT_EQ(removed->status, 303);
    EXPECT_EQ(removed->get_header_value("Location"), "/admin/policies?done=policy-removed");
    decoded = json::parse(pull("")->body).get<std::vector<PolicyEntity>>();
    // With the group removed, no rule mentions editor, so this sample matches nothing.
    EXPECT_EQ(actionFor(decoded[0], "editor", "PASSWORD", "x"), "none");
    // Three rows: the chat edit, the editor add and the editor removal.
    EXPECT_EQ(auditRows(), 3u);
    // The command line's export carries the lines, so a backup restores them.
    const auto exported = json::parse(admin({"config", "export"}).out);
    EXPECT_EQ(exported["policies"].size(), 22u);
}

TEST_F(ConsoleTest, SecretRulesAreAddedRemovedAndTestedUnderTheAgentsLimits) {
    // A rule added in the console is served to agents at once.
    ASSERT_EQ(alice().post("/admin/rules", {{"displayName", "TOKEN"}, {"regex", "tok_[0-9]{8}"}})->status, 303);
    auto rules = bodyOf(get("/api/secret-rules", token));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["displayName"], "TOKEN");
    // A pattern that does not compile is refused before it is stored.
    EXPECT_EQ(alice().post("/admin/rules", {{"displayName", "BAD"}, {"regex", "(unclosed"}})->status, 400);
    // The rule is removed by the id the agents' API reports for it.
    ASSERT_EQ(alice().post("/admin/rules/remove", {{"id", rules[0]["id"].get<std::string>()}})->status, 303);
    EXPECT_EQ(bodyOf(get("/api/secret-rules", token)), json::array());

    struct Case {
        std::string pattern, sample;
        int status;
        std::string expect;
    };
    // The tester reports a match count, no match, a compile error or a timeout. Samples are
    // limited to 16384 bytes, so 16385 bytes are refused. The last case shows the match text is
    // escaped in the result.
    const std::vector<Case> cases{
        {"tok_[0-9]{8}", "a tok_12345678 and tok_87654321", 200, "2 matches"},
        {"tok_[0-9]{8}", "nothing here", 200, "No match"},
        {"(unclosed", "x", 400, "does not compile"},
        // Catastrophic backtracking is cut by the time limit, as in the agent.
        {"(a+)+$", std::string(40, 'a') + "!", 400, "ran out of time"},
        {"a", std::string(16 * 1024 + 1, 'a'), 400, "at most 16384 bytes"},
        {"<b>", "<b>", 200, "<code>&lt;b&gt;</code>"},
    };
    // Each case checks both the status and a piece of text in the page, so a 400 for the wrong
    // reason still fails.
    for (const auto& c : cases) {
        const auto res = alice().post("/admin/rules/test", {{"pattern", c.pattern}, {"sample", c.sample}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.pattern;
        EXPECT_NE(res->body.find(c.expect), std::string::npos) << c.pattern << "\n" << res->body.substr(0, 200);
    }
    // A 64 KiB sample gets 413, not the 400 of the 16385-byte case: the body cap stops it before
    // the sample limit is ever checked.
    const auto huge = alice().post("/admin/rules/test", {{"pattern", "a"}, {"sample", std::string(64 * 1024, 'a')}});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413) << "the body cap holds before anything is parsed";

    const auto log = alice().get("/admin/audit")->body;
    EXPECT_NE(log.find("rule.add"), std::string::npos);
    EXPECT_NE(log.find("rule.remove"), std::string::npos);
    // Two rows, the add and the remove. None of the test runs left a row.
    EXPECT_EQ(auditRows(), 2u) << "tests change nothing and are not audited";
}

TEST_F(ConsoleTest, TheOrganisationsAllowListShowsFingerprintsAndRemovesOne) {
    // Two 64-character values stand for organisation entries.
    const std::string a(64, 'a'), b(64, 'b');
    // The organisation's entries come in through a config import on the command line, not through
    // an agent.
    const json config{{"allowlist",
                       {{{"id", "0190A2B4-0000-7000-8000-0000000000BB"}, {"value", a}, {"type", "EXACT"}},
                        {{"id", "0190A2B4-0000-7000-8000-0000000000CC"}, {"value", b}, {"type", "EXACT"}}}}};
    const auto file = temp.path() / "allow.json";
    std::ofstream(file) << config.dump();
    ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
    const std::string own(64, 'c');
    // An entry the user adds through the agents' API with the agent token; a 201 means it was
    // created.
    ASSERT_EQ(postJson("/api/allowlist", {{"id", "0190A2B4-0000-7000-8000-0000000000DD"}, {"value", own}, {"type", "EXACT"}})
                  ->status,
              201);

    const auto page = alice().get("/admin/allowlist")->body;
    EXPECT_NE(page.find(a), std::string::npos);
    // The page lists only the organisation's entries.
    EXPECT_EQ(page.find(own), std::string::npos) << "a user's own entries are not the organisation's";
    ASSERT_EQ(alice().post("/admin/allowlist/remove", {{"value", a}})->status, 303);
    // The user's own entry cannot be removed from the console, so the request gets 404.
    EXPECT_EQ(alice().post("/admin/allowlist/remove", {{"value", own}})->status, 404);
    const auto list = bodyOf(get("/api/allowlist", token));
    // Two entries remain: the other organisation entry, then the user's own entry.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["value"], b);
    EXPECT_EQ(list[1]["value"], own);
    EXPECT_NE(alice().get("/admin/audit")->body.find("allowlist.remove"), std::string::npos);
}

// Checks account management in the console and its effect on sessions that are already open.
TEST_F(ConsoleTest, AccountsAreAddedDisabledResetAndPromotedWithEffectOnTheirSessions) {
    // An account added without administrator set is a plain user.
    ASSERT_EQ(alice().post("/admin/accounts", {{"username", "carol"}, {"password", "carol pw"}})->status, 303);
    // Both kinds of session are opened before the changes below, so the test can see what happens
    // to each.
    const auto carolAgent = signIn(*server, "carol", "carol pw");
    const auto carolConsole = consoleSignIn(*server, "carol", "carol pw");
    EXPECT_EQ(carolConsole.get("/admin/apps")->status, 403);
    // A name already taken and an invalid name are both refused with 400.
    EXPECT_EQ(alice().post("/admin/accounts", {{"username", "carol"}, {"password", "x"}})->status, 400);
    EXPECT_EQ(alice().post("/admin/accounts", {{"username", "<bad>"}, {"password", "x"}})->status, 400);

    ASSERT_EQ(alice().post("/admin/accounts/grant-admin", {{"username", "carol"}})->status, 303);
    // The console session opened before the grant now passes.
    EXPECT_EQ(carolConsole.get("/admin/apps")->status, 200);

    ASSERT_EQ(alice().post("/admin/accounts/disable", {{"username", "carol"}})->status, 303);
    // Disabling revokes the agent token already handed out, which now gets 401.
    EXPECT_EQ(get("/api/targeting/apps", carolAgent)->status, 401) << "a disabled account's agent is signed out";
    EXPECT_EQ(carolConsole.get("/admin/apps")->status, 303) << "and its console session ended";
    // A disabled account's sign-in reads as incorrect, the same as a wrong password.
    EXPECT_EQ(postConsoleSignIn(*server, "carol", "carol pw")->get_header_value("Location"), "/admin/login?error=incorrect");
    ASSERT_EQ(alice().post("/admin/accounts/enable", {{"username", "carol"}})->status, 303);

    ASSERT_EQ(alice().post("/admin/accounts/password", {{"reset-username", "bob"}, {"new-password", "new bob"}})->status,
              303);
    // The agent sign-in with the new password gives a 64-character token.
    EXPECT_EQ(signIn(*server, "bob", "new bob").size(), 64u);
    // An unknown account gets 404.
    EXPECT_EQ(alice().post("/admin/accounts/password", {{"reset-username", "nobody"}, {"new-password", "x"}})->status, 404);

    // Alice cannot lock the console out: she may step down only while carol remains.
    ASSERT_EQ(alice().post("/admin/accounts/revoke-admin", {{"username", "carol"}})->status, 303);
    // With the other administrator demoted, the remaining one cannot revoke her own role, and gets
    // 409.
    EXPECT_EQ(alice().post("/admin/accounts/revoke-admin", {{"username", "alice"}})->status, 409);
    // She cannot disable herself either, so at least one enabled administrator always remains.
    EXPECT_EQ(alice().post("/admin/accounts/disable", {{"username", "alice"}})->status, 409);

    const auto log = alice().get("/admin/audit")->body;
    for (const char* what : {"account.add", "account.grant-admin", "account.disable", "account.enable",
                             "account.reset-password", "account.revoke-admin"})
        EXPECT_NE(log.find(what), std::string::npos) << what;
    // The new password appears nowhere in the log.
    EXPECT_EQ(log.find("new bob"), std::string::npos) << "passwords never reach the log";
    EXPECT_NE(log.find("&quot;disabled&quot;:true"), std::string::npos);
    // Six rows: add, grant, disable, enable, reset and revoke. The duplicate, the invalid name,
    // the unknown reset and the two 409s left none.
    EXPECT_EQ(auditRows(), 6u);
}

TEST_F(ConsoleTest, IncidentsAreFilteredShownEscapedAndExportedWithFormulasDefused) {
    // Markup that would run script if the page printed it raw.
    const std::string hostile = "<img src=x onerror=alert(1)>";
    // Incident 3's app name starts with '=', its action holds a comma and quotes, and it carries
    // two labels. These drive the CSV quoting checked at the end of the test.
    const json batch{incident(1, "HexChat", "Redacted submission", "2025-01-30T09:00:00Z", "API_KEY"),
                     incident(2, hostile, "Warn submission", "2025-01-31T10:00:00Z", "PASSWORD"),
                     incident(3, "=HYPERLINK(\"http://evil\",\"x\")", "Blocked, \"really\"",
                              "2025-02-01T11:00:00Z", "API_KEY, PASSWORD")};
    // Synced with the fixture's agent token, so the incidents belong to the signed-in user and the
    // first device.
    ASSERT_EQ(postJson("/api/sync/logs", batch)->status, 200);

    const auto all = alice().get("/admin/incidents")->body;
    EXPECT_EQ(all.find(hostile), std::string::npos) << "app names are escaped";
    EXPECT_NE(all.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);

    struct Filter {
        std::string query;
        std::vector<std::string> shown;  // apps listed
    };
    // from and to each take a whole day, both ends included: to=2025-01-31 keeps the incident from
    // 10:00 that day. A label filter matches one label of a list such as "API_KEY, PASSWORD". %25
    // is an encoded '%', which matches no label literally.
    const std::vector<Filter> filters{
        {"app=HexChat", {"HexChat"}},
        {"label=PASSWORD", {"&lt;img", "=HYPERLINK"}},
        {"action=Warn%20submission", {"&lt;img"}},
        {"from=2025-01-31", {"&lt;img", "=HYPERLINK"}},
        {"to=2025-01-31", {"HexChat", "&lt;img"}},
        {"from=2025-01-31&to=2025-01-31", {"&lt;img"}},
        {"user=alice&label=API_KEY", {"HexChat", "=HYPERLINK"}},
        {"user=bob", {}},
        {"label=%25", {}},  // LIKE's wildcard is a character like any other
    };
    for (const auto& f : filters) {
        const auto page = alice().get("/admin/incidents?" + f.query)->body;
        for (const char* app : {"HexChat", "&lt;img", "=HYPERLINK"}) {
            const bool expected = std::find(f.shown.begin(), f.shown.end(), app) != f.shown.end();
            // An app counts as shown only when it starts a table cell, so text elsewhere on the
            // page does not count.
            EXPECT_EQ(page.find(std::string("<td>") + app) != std::string::npos, expected) << f.query << " " << app;
        }
    }
    // A date that is not a date, an unknown device, page 0 and a very large page each get 400
    // rather than being ignored.
    for (const char* bad : {"from=yesterday", "device=x", "page=0", "page=99999999"})
        EXPECT_EQ(alice().get(std::string("/admin/incidents?") + bad)->status, 400) << bad;
    // A 129-character user name is over the filter's length limit.
    EXPECT_EQ(alice().get("/admin/incidents?user=" + std::string(129, 'a'))->status, 400);

    const auto detail = alice().get("/admin/incidents/0190A2B4-0000-7000-8000-000000000002");
    ASSERT_EQ(detail->status, 200);
    // The detail page shows the snippet hash in full.
    EXPECT_NE(detail->body.find("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), std::string::npos);
    EXPECT_EQ(detail->body.find(hostile), std::string::npos);
    // A well-formed id that was never synced gets 404.
    EXPECT_EQ(alice().get("/admin/incidents/0190A2B4-0000-7000-8000-000000000009")->status, 404);

    // The export takes the same filters as the page, so incident 2, which has only PASSWORD, is
    // left out.
    const auto csv = alice().get("/admin/incidents.csv?label=API_KEY");
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    // The time of receipt is the server's own; it is checked for its place, not its value.
    const auto body = std::regex_replace(csv->body, std::regex(R"(Z,\d{4}-\d\d-\d\dT[0-9:.]+Z,)"), "Z,R,");
    // Newest first, with CRLF line ends. A field containing a comma or a quote is quoted and its
    // quotes are doubled, and a value starting with '=' gets a leading ' so a spreadsheet reads it
    // as text.
    EXPECT_EQ(body,
              "id,timestamp,received_at,user,device,app,labels,action,rule_id,snippet_hash\r\n"
              "0190A2B4-0000-7000-8000-000000000003,2025-02-01T11:00:00Z,R,alice,1,"
              "\"'=HYPERLINK(\"\"http://evil\"\",\"\"x\"\")\",\"API_KEY, PASSWORD\",\"Blocked, \"\"really\"\"\",rule-3,"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"
              "0190A2B4-0000-7000-8000-000000000001,2025-01-30T09:00:00Z,R,alice,1,HexChat,API_KEY,Redacted submission,"
              "rule-1,e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n");
}

TEST_F(ConsoleTest, DevicesShowWhatTheirHeartbeatsReport) {
    // Heartbeat from an older agent. It reports only these four fields, and its hostname contains
    // markup.
    const json older{{"hostname", "<desk>"}, {"agentVersion", "0.3.1"}, {"policyVersion", "7"}, {"osVersion", "Debian 12"}};
    auto newer = older;
    newer["hostname"] = "laptop";
    newer["modelVersion"] = "2.10";
    newer["protection"] = "on";
    newer["accessibility"] = "granted";
    newer["notifications"] = "denied";
    ASSERT_EQ(postJson("/api/sync/heartbeats", older)->status, 200);
    // A second agent sign-in. The two heartbeats then show up as two devices.
    const auto second = signIn(*server, "alice", "correct horse");
    ASSERT_EQ(post("/api/sync/heartbeats", newer.dump(), second)->status, 200);
    auto tooLong = newer;
    tooLong["modelVersion"] = std::string(4096, '9');
    // A 4096-character model version is refused with 400.
    EXPECT_EQ(post("/api/sync/heartbeats", tooLong.dump(), second)->status, 400);

    const auto page = alice().get("/admin/devices");
    ASSERT_EQ(page->status, 200);
    // The older device shows "not reported" four times, once for each field it never sent.
    for (const char* shown : {"&lt;desk&gt;", "0.3.1", "Debian 12", "<td>alice</td>",
                              "<td>laptop</td><td>", "<td>2.10</td><td>on</td><td>granted</td><td>denied</td>",
                              "<td>not reported</td><td>not reported</td><td>not reported</td><td>not reported</td>"})
        EXPECT_NE(page->body.find(shown), std::string::npos) << shown;
    // The hostname appears only in escaped form.
    EXPECT_EQ(page->body.find("<desk>"), std::string::npos);
    const auto listed = adminList("devices");
    ASSERT_EQ(listed.size(), 2u);
    // adminList lists devices in the order they were first seen, so index 0 is the older agent.
    EXPECT_FALSE(listed[0].contains("modelVersion")) << "an older agent reports none";
    EXPECT_EQ(listed[1]["accessibility"], "granted");
}

TEST_F(ConsoleTest, ModelsShowEachChannelsOfferedAndPublishedVersions) {
    // Before any publish, the page shows its empty notice.
    EXPECT_NE(alice().get("/admin/models")->body.find("No model has been published."), std::string::npos);
    const auto key = temp.path() / "signing.pem";
    ASSERT_EQ(runServerCommand({"model", "keygen", "--out", key.string()}).exitCode, 0);
    // Two versions are published to one channel with the command line, each signed with the new
    // key.
    for (const std::string version : {"1.0", "1.1"}) {
        const auto zip = temp.path() / ("model-" + version + ".zip");
        writeZip(zip, {{"models/model_info.json", R"({"version":")" + version + R"(","channel":"beta","files":{}})"},
                       {"models/model.onnx", "weights " + version}});
        const auto published =
            admin({"model", "publish", "--channel", "beta", zip.string(), "--signing-key", key.string(), "--min-app-version", "0.2.0"});
        ASSERT_EQ(published.exitCode, 0) << published.err;
    }
    const auto page = alice().get("/admin/models");
    ASSERT_EQ(page->status, 200);
    // The channel's row shows its newest version and that version's minimum app version.
    EXPECT_NE(page->body.find("<td>beta</td><td>1.1</td><td>0.2.0</td>"), std::string::npos) << page->body;
    // Every published version of the channel is listed.
    EXPECT_NE(page->body.find("<td>1.0, 1.1</td>"), std::string::npos);
    EXPECT_NE(page->body.find("href=\"/ferrowline-models/beta/manifest.xml\""), std::string::npos);
}

TEST_F(ConsoleTest, WithoutASigningKeyTheConsoleDoesNotPublish) {
    // This server was started without a signing key, so the page offers no publish form.
    EXPECT_EQ(alice().get("/admin/models")->body.find("/admin/models/publish"), std::string::npos);
    // A complete, valid upload, so the 404 below can only come from the route not existing.
    httplib::MultipartFormDataItems items{{"csrf", alice().token(), "", ""}, {"channel", "beta", "", ""},
                                          {"archive", "zip", "m.zip", "application/zip"}};
    EXPECT_EQ(server->client().Post("/admin/models/publish", httplib::Headers{{"Cookie", alice().cookie}}, items)->status,
              404);
    // Other forms and the agents' endpoints read whole bodies: a multipart one is refused, not a fault.
    EXPECT_EQ(server->client().Post("/admin/apps", httplib::Headers{{"Cookie", alice().cookie}}, items)->status, 415);
    // The agents' endpoints answer a multipart body with 415 as well.
    EXPECT_EQ(server->client().Post("/api/allowlist", bearer(token), items)->status, 415);
    EXPECT_EQ(auditRows(), 0u);
}

// A server started with the model signing key publishes from the console, checking the archive as
// the command line does.
class ConsolePublishTest : public ConsoleTest {
protected:
    // The key is made before the fixture's setup, so the file exists when the server is given it
    // through serverArgs().
    void SetUp() override {
        const auto made = runServerCommand({"model", "keygen", "--out", key().string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ConsoleTest::SetUp();
    }
    // Passes the key to the server, which is what enables console publishing.
    std::vector<std::string> serverArgs() const override { return {"--model-signing-key", key().string()}; }
    std::filesystem::path key() const { return temp.path() / "signing.pem"; }

    // Builds a model archive on disk and returns its bytes. version and channel go into
    // model_info.json, and extraPath adds one more entry, for example a path that leaves the
    // folder.
    std::string archive(const std::string& version, const std::string& channel, const std::string& extraPath = {}) {
        const auto zip = temp.path() / ("upload-" + version + ".zip");
        std::vector<ZipEntry> entries{
            {"models/model_info.json", R"({"version":")" + version + R"(","channel":")" + channel + R"(","files":{}})"},
            {"models/model.onnx", "weights " + version}};
        if (!extraPath.empty()) entries.push_back({extraPath, "x"});
        writeZip(zip, entries);
        // Read back in binary mode, so the bytes posted are exactly the bytes the hash below is
        // taken over.
        std::ifstream in(zip, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The token is read from a page of the same session and added as a form field. withToken false
    // leaves it out, to test the refusal.
    httplib::Result publish(const ConsoleBrowser& who, httplib::MultipartFormDataItems items, bool withToken = true) {
        if (withToken) items.push_back({"csrf", who.token(), "", ""});
        return server->client().Post("/admin/models/publish", httplib::Headers{{"Cookie", who.cookie}}, items);
    }
};

TEST_F(ConsolePublishTest, AnAdministratorPublishesAVersionThatAgentsAreOfferedAndItIsAudited) {
    // With the key, the page offers a multipart upload form.
    ASSERT_NE(alice().get("/admin/models")->body.find("enctype=\"multipart/form-data\""), std::string::npos);
    const auto bytes = archive("2.0", "beta");
    const auto published = publish(alice(), {{"channel", "beta", "", ""},
                                             {"minAppVersion", "0.2.0", "", ""},
                                             {"archive", bytes, "models.zip", "application/zip"}});
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 303) << published->body;
    EXPECT_EQ(published->get_header_value("Location"), "/admin/models?done=model-published");

    const auto manifest = server->client().Get("/ferrowline-models/beta/manifest.xml");
    ASSERT_EQ(manifest->status, 200);
    EXPECT_NE(manifest->body.find("<Version>2.0</Version>"), std::string::npos) << manifest->body;
    EXPECT_NE(manifest->body.find("<MinAppVersion>0.2.0</MinAppVersion>"), std::string::npos);
    // The manifest carries the SHA-256 of the bytes as uploaded, so agents can check what they
    // download.
    EXPECT_NE(manifest->body.find("<SHA256>" + sha256Hex(bytes) + "</SHA256>"), std::string::npos) << manifest->body;
    const auto served = server->client().Get("/ferrowline-models/beta/model-2.0.zip");
    ASSERT_EQ(served->status, 200);
    // The served archive matches the uploaded one byte for byte.
    EXPECT_EQ(served->body, bytes) << "agents download exactly what was uploaded";
    const auto log = alice().get("/admin/audit")->body;
    EXPECT_NE(log.find("model.publish"), std::string::npos);
    // The audit row records the same hash.
    EXPECT_NE(log.find(sha256Hex(bytes)), std::string::npos);
    EXPECT_EQ(auditRows(), 1u);

    // Refused, nothing published and nothing audited.
    const auto bob = consoleSignIn(*server, "bob", "bob's password");
    // A non-administrator gets 403 even with a valid token.
    EXPECT_EQ(publish(bob, {{"channel", "beta", "", ""}, {"archive", archive("2.1", "beta"), "m.zip", ""}})->status, 403);
    struct Case {
        const char* what;
        httplib::MultipartFormDataItems items;
        int status;
        bool withToken = true;
    };
    // A channel name over the field limit gets 413. Republishing version 2.0 with different
    // contents gets 400, so a published version cannot be replaced. An unknown part and a channel
    // that differs from the archive's channel are refused too.
    for (const auto& c : std::vector<Case>{
             {"without the form token", {{"channel", "beta", "", ""}, {"archive", archive("2.1", "beta"), "m.zip", ""}}, 403, false},
             {"a path leaving the folder", {{"channel", "beta", "", ""}, {"archive", archive("2.1", "beta", "../evil"), "m.zip", ""}}, 400},
             {"another channel's archive", {{"channel", "beta", "", ""}, {"archive", archive("2.1", "stable"), "m.zip", ""}}, 400},
             {"a published version with other bytes", {{"channel", "beta", "", ""}, {"archive", archive("2.0", "beta", "models/more"), "m.zip", ""}}, 400},
             {"not a zip", {{"channel", "beta", "", ""}, {"archive", "not a zip", "m.zip", ""}}, 400},
             {"no archive", {{"channel", "beta", "", ""}}, 400},
             {"a bad channel name", {{"channel", "../beta", "", ""}, {"archive", archive("2.1", "beta"), "m.zip", ""}}, 400},
             {"an unknown part", {{"channel", "beta", "", ""}, {"path", "/etc", "", ""}, {"archive", archive("2.1", "beta"), "m.zip", ""}}, 400},
             {"a channel longer than a field may be", {{"channel", std::string(300, 'a'), "", ""}, {"archive", archive("2.1", "beta"), "m.zip", ""}}, 413},
         }) {
        const auto res = publish(alice(), c.items, c.withToken);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << "\n" << res->body;
    }
    // Version 2.1 was never published.
    EXPECT_EQ(server->client().Get("/ferrowline-models/beta/model-2.1.zip")->status, 404);
    EXPECT_EQ(auditRows(), 1u);

    // An upload over the cap is refused from its declared length, before the rest of it is read.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Declares 65 × 1024 × 1024 = 68157440 bytes, more than the upload cap.
    const std::string head = "POST /admin/models/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + alice().cookie +
                             "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
                             std::to_string(65 * 1024 * 1024) + "\r\n\r\n";
    // The first 16 KiB of it: the server hands a request on once that much of a large body is in.
    const std::string start = head + std::string(20 * 1024, 'x');
    // MSG_NOSIGNAL: if the server has already closed the connection, send returns an error instead
    // of raising SIGPIPE and ending the test process.
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the status line has arrived, the server closes the connection, or poll waits 10
    // s with no data.
    while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The status line begins the answer, so the server refused the upload from its declared
    // length, having read only part of the body.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
}

class ConsoleThrottleTest : public ConsoleTest {
protected:
    // Two failures are allowed before sign-ins are held.
    std::vector<std::string> serverArgs() const override { return {"--login-max-failures", "2"}; }
};

TEST_F(ConsoleThrottleTest, FailedSignInsAreThrottledLikeTheAgentsSignIn) {
    EXPECT_EQ(postConsoleSignIn(*server, "alice", "guess 1")->get_header_value("Location"), "/admin/login?error=incorrect");
    EXPECT_EQ(postConsoleSignIn(*server, "alice", "guess 2")->get_header_value("Location"), "/admin/login?error=incorrect");
    const auto held = postConsoleSignIn(*server, "alice", "correct horse");
    // After two failures even the right password is held, and the response says when to try again.
    EXPECT_EQ(held->get_header_value("Location"), "/admin/login?error=wait") << "past the allowance, even the right one waits";
    EXPECT_FALSE(held->get_header_value("Retry-After").empty());
    EXPECT_TRUE(setCookie(held, "fl_console").empty());
    // The counts are the same as the agents' form: its guesses count here too.
    const auto agentForm = openSignInForm(*server);
    // The failures made on the console form also count for the agents' sign-in, which now answers
    // "wait" as well.
    EXPECT_EQ(signInOutcome(postSignIn(*server, agentForm, "alice", "correct horse")), "wait");
}

class ConsoleLifetimeTest : public ConsoleTest {
protected:
    // Sessions end after 3 s idle or 7 s in total, whichever comes first.
    std::vector<std::string> serverArgs() const override { return {"--console-idle", "3", "--console-lifetime", "7"}; }
};

TEST_F(ConsoleLifetimeTest, SessionsEndWhenIdleAndAfterTheirAbsoluteLifetime) {
    using namespace std::chrono;
    // Kept busy, a session lives to its absolute end; left alone, it ends after the idle time.
    const auto busy = consoleSignIn(*server, "alice", "correct horse");
    // Signed in together. One is used every half second, the other is left alone.
    const auto idle = consoleSignIn(*server, "alice", "correct horse");
    // Taken after both sign-ins, so each session is at least this old at every check below.
    const auto start = steady_clock::now();
    // The cookie's Max-Age equals the absolute lifetime.
    EXPECT_NE(setCookie(postConsoleSignIn(*server, "alice", "correct horse"), "fl_console").find("Max-Age=7"),
              std::string::npos);
    // Requests every 500 ms keep each gap well under the 3 s idle time, for 4.5 s in all.
    while (steady_clock::now() - start < milliseconds(4500)) {
        ASSERT_EQ(busy.get("/admin/incidents")->status, 200) << "used within the idle time";
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Unused for more than 4.5 s, so past the 3 s idle time.
    EXPECT_EQ(idle.get("/admin/incidents")->status, 303) << "unused for over 3 s";
    // Kept in use until 7.5 s after start, so only the absolute lifetime can end it.
    while (steady_clock::now() - start < milliseconds(7500)) {
        busy.get("/admin/incidents");
        std::this_thread::sleep_for(milliseconds(500));
    }
    // Used within the idle time, yet older than 7 s, so the session has ended.
    EXPECT_EQ(busy.get("/admin/incidents")->status, 303) << "past its absolute lifetime";
}

}  // namespace
}  // namespace fl::test
