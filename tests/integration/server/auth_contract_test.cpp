/*
 * Integration tests that drive a running server over HTTP and through its command line to pin down
 * the sign-in and session contract. They cover the browser sign-in form with its cookie and csrf
 * checks, the one-time completion page that hands tokens to the agent by deep link, bearer checks
 * on API routes, token refresh and retirement, sign-out, throttling of failed sign-ins, revocation
 * by the admin command and the data folder's permissions. ServerTest supplies a started server, a
 * signed-in bearer in `token` and helpers that GET or POST with a bearer. Subclasses override only
 * serverArgs, to start the server with other limits. ServerCommandLine tests run the binary
 * directly against a fresh TempDir.
 */
#include "server_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace fl::test {
namespace {

using nlohmann::json;

TEST_F(ServerTest, FirstLineNamesTheLoopbackAddressAndPort) {
    // The exact text and the loopback address are both part of the contract, so any change to the
    // startup line or to the bound interface fails here.
    EXPECT_EQ(server->firstLine(), "listening on http://127.0.0.1:" + std::to_string(server->port()));
}

TEST_F(ServerTest, TheHealthCheckNeedsNoBearerAndSaysTheDatabaseAnswers) {
    // Called with an empty bearer, as every unauthenticated request in this file is.
    auto res = get("/healthz", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(bodyOf(res)["status"], "ok");
}

TEST_F(ServerTest, DataFolderIsPrivateToItsOwner) {
    // Other stores keep no files here, so the permission checks would prove nothing.
    if (store.kind() != StoreKind::sqlite) GTEST_SKIP() << "the data folder holds the database only with SQLite";
    struct stat st{};
    ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
    // Masking with 0777 compares all permission bits: only 0700 passes, which gives the owner
    // read, write and search and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(dataDir())) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        // Files inside need only lack group and other bits, so owner bits may vary: 0600 passes,
        // but 0640 fails.
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    }
}

TEST_F(ServerTest, ASuccessfulSignInEndsOnACompletionPageThatOffersTheDeepLinkOnce) {
    auto page = get("/api/auth/login?state=Zx9-Qa_7", "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);
    // The agent's state must reach the hidden field unchanged, or it could not be returned in the
    // deep link.
    EXPECT_NE(page->body.find("name=\"state\" value=\"Zx9-Qa_7\""), std::string::npos);
    const auto cookie = page->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;

    // A fresh form is opened because postSignIn needs that form's cookie and csrf token.
    const auto form = openSignInForm(*server, "Zx9-Qa_7");
    auto res = postSignIn(*server, form, "alice", "correct horse", "Zx9-Qa_7");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
    // The browser's next address holds no token.
    EXPECT_EQ(res->get_header_value("Location"), "/api/auth/login/complete");

    auto c = server->client();
    const auto handoff = res->get_header_value("Set-Cookie");
    // Only the name=value part before the first ';' is kept, so the hand-off cookie can be sent
    // back without its attributes.
    const httplib::Headers withHandoff{{"Cookie", handoff.substr(0, handoff.find(';'))}};
    auto done = c.Get("/api/auth/login/complete", withHandoff);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_NE(done->body.find("Sign-in complete"), std::string::npos);
    // The meta refresh opens the deep link as soon as the page loads, and the open-agent link
    // below repeats it.
    EXPECT_NE(done->body.find("http-equiv=\"refresh\" content=\"0;url=ferrowline://auth?token="), std::string::npos);
    // 22 is the length of `id="open-agent" href="`, so start points at the first character of the
    // link.
    const auto start = done->body.find("id=\"open-agent\" href=\"") + 22;
    std::string link = done->body.substr(start, done->body.find('"', start) - start);
    // Inside an HTML attribute '&' is written as "&amp;". Decoding it lets queryValue see separate
    // parameters, and ++at steps past the '&' just put in.
    for (std::size_t at = 0; (at = link.find("&amp;", at)) != std::string::npos; ++at) link.replace(at, 5, "&");
    EXPECT_EQ(link.rfind("ferrowline://auth?token=", 0), 0u) << link;
    EXPECT_EQ(queryValue(link, "token").size(), 64u) << "32 random bytes in hexadecimal";
    EXPECT_EQ(queryValue(link, "refreshToken").size(), 64u);
    EXPECT_EQ(queryValue(link, "state"), "Zx9-Qa_7") << "the agent's state comes back unchanged";
    // The token from the link must work as a bearer straight away.
    EXPECT_EQ(get("/api/targeting/apps", queryValue(link, "token"))->status, 200);

    // A reload (or anyone else) finds the hand-off used up: no token on the page any more.
    auto again = c.Get("/api/auth/login/complete", withHandoff);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.find("ferrowline://"), std::string::npos);
    EXPECT_NE(again->body.find("already handed to the Ferrowline agent"), std::string::npos);

    // Without a state from the agent the link carries none.
    const auto plain = deepLinkAfter(*server, postSignIn(*server, openSignInForm(*server), "alice", "correct horse"));
    EXPECT_EQ(queryValue(plain, "token").size(), 64u);
    EXPECT_EQ(plain.find("state="), std::string::npos) << plain;
}

TEST_F(ServerTest, AFailedSignInRedirectsToTheFormWhichShowsTheErrorAndFocusesThePassword) {
    // Wrong password, unknown user, empty password and empty everything all get the same redirect,
    // so the answer never shows whether a name exists.
    const std::vector<std::pair<std::string, std::string>> attempts{
        {"alice", "wrong"}, {"nobody", "correct horse"}, {"alice", ""}, {"", ""}};
    for (const auto& [name, password] : attempts) {
        auto res = postSignIn(*server, openSignInForm(*server), name, password, "Zx9-Qa_7");
        ASSERT_TRUE(res);
        // Answered with a redirect, so the page the browser keeps is a GET: Back and reload never
        // offer to send the password again.
        EXPECT_EQ(res->status, 303) << name;
        EXPECT_EQ(res->get_header_value("Location"), "/api/auth/login?error=incorrect&state=Zx9-Qa_7") << name;
        auto page = formAfter(*server, res);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find("Incorrect user name or password."), std::string::npos);
        EXPECT_NE(page->body.find("type=\"password\" autocomplete=\"current-password\" required autofocus"),
                  std::string::npos);
        EXPECT_NE(page->body.find("name=\"csrf\""), std::string::npos) << "the form can be sent again";
        EXPECT_NE(page->body.find("name=\"state\" value=\"Zx9-Qa_7\""), std::string::npos);
        // An empty name is skipped, because value="" would match some other field and prove
        // nothing.
        if (!name.empty()) EXPECT_NE(page->body.find("value=\"" + name + "\""), std::string::npos) << "name kept";
    }
}

TEST_F(ServerTest, ASignInPostWithoutTheFormsTokenAndCookieIsRefusedWhateverItsOrigin) {
    const auto form = openSignInForm(*server);
    auto c = server->client();
    struct Case {
        std::string name;
        httplib::Headers headers;
        std::string csrf;
    };
    // Each case lacks the cookie, the token or a match between them, and each must end as
    // "expired" before any password is checked.
    const std::vector<Case> cases{
        {"no cookie, no token", {}, ""},
        {"a forged page's post: token but no cookie", {{"Origin", "null"}}, form.csrf},
        {"cookie without the token", {{"Cookie", form.cookie}}, ""},
        {"cookie and another token", {{"Cookie", form.cookie}}, std::string(64, 'a')},
    };
    for (const auto& k : cases) {
        auto res = c.Post("/api/auth/login", k.headers,
                          httplib::Params{{"username", "alice"}, {"password", "correct horse"}, {"csrf", k.csrf}});
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(signInOutcome(res), "expired") << k.name;
    }
    // A real browser sends "Origin: null" from this page (no-referrer): still accepted.
    auto ok = c.Post("/api/auth/login", httplib::Headers{{"Cookie", form.cookie}, {"Origin", "null"}},
                     httplib::Params{{"username", "alice"}, {"password", "correct horse"}, {"csrf", form.csrf}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 303);
}

TEST_F(ServerTest, CredentialsInTheAddressAndDamagedStatesAreRefused) {
    auto c = server->client();
    // Credentials in the query string, state with markup and an overlong state all get 400 and no
    // form, so the browser is never led to resubmit such an address.
    for (const std::string& path : std::vector<std::string>{"/api/auth/login?username=alice&password=correct%20horse",
                                    "/api/auth/login?password=x", "/api/auth/login?state=%3Cscript%3E",
                                    "/api/auth/login?state=" + std::string(200, 'a')}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 400) << path;
        EXPECT_EQ(res->body.find("<form"), std::string::npos) << path;
    }
    const auto form = openSignInForm(*server);
    // A POST with credentials in its address is refused too, even with a valid cookie and token,
    // and gets no redirect.
    auto res = c.Post("/api/auth/login?username=alice&password=correct%20horse",
                      httplib::Headers{{"Cookie", form.cookie}}, httplib::Params{{"csrf", form.csrf}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(res->get_header_value("Location").empty());
}

TEST_F(ServerTest, SignInPageEscapesTheEchoedUserNameAndMessage) {
    // A name no account can have is not carried back at all; the error code in the address is
    // only ever a key to a fixed text.
    auto res = postSignIn(*server, openSignInForm(*server), "\"><script>x()</script>", "p");
    ASSERT_TRUE(res);
    EXPECT_EQ(signInOutcome(res), "incorrect");
    auto page = formAfter(*server, res);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("<script>x()"), std::string::npos);
    auto c = server->client();
    // The address and the name cookie are forged with markup. An unknown error code and the wait
    // value must not be echoed raw, and the cookie's markup must not appear either.
    auto forged = c.Get("/api/auth/login?error=%3Cscript%3Ex()&wait=%3Cb%3E",
                        httplib::Headers{{"Cookie", "fl_signin_name=%22%3E%3Cscript%3E"}});
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->body.find("<script>x()"), std::string::npos);
    EXPECT_EQ(forged->body.find("<b>"), std::string::npos);
    // An unknown error code renders no error box at all, rather than an empty or generic one.
    EXPECT_EQ(forged->body.find("class=\"error\""), std::string::npos) << "no such error code";
}

// The agent opens these when the desktop's own settings cannot be opened: no sign-in needed, no
// script allowed, and nothing served for a topic the server does not know.
TEST_F(ServerTest, HelpPagesAnswerWithoutSignInAndOnlyForKnownTopics) {
    struct Case {
        std::string path;
        int status;
        std::string heading;
    };
    for (const Case& c : std::vector<Case>{{"/help/accessibility", 200, "<h1>Turn on accessibility</h1>"},
                                           {"/help/notifications", 200, "<h1>Allow notifications</h1>"},
                                           {"/help/passwords", 404, ""},
                                           {"/help/", 404, ""},
                                           {"/help/../api/auth/login", 404, ""}}) {
        auto res = get(c.path, "");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        // Only pages that exist are checked for their heading and policy.
        if (c.status != 200) continue;
        EXPECT_NE(res->body.find(c.heading), std::string::npos) << c.path;
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
        // With no script-src, scripts fall under default-src 'none', so none can run.
        EXPECT_EQ(res->get_header_value("Content-Security-Policy").find("script-src"), std::string::npos);
    }
}

TEST_F(ServerTest, EveryAuthenticatedEndpointAnswers401WithoutAValidBearer) {
    struct Call {
        std::string method, path, body;
    };
    // Some bodies look valid and others, such as "{}" and "[]", do not. Each must still get 401,
    // which shows the bearer is checked before the body.
    const std::vector<Call> calls{
        {"GET", "/api/targeting/apps", ""},
        {"GET", "/api/secret-rules", ""},
        {"GET", "/api/allowlist", ""},
        {"POST", "/api/allowlist", R"({"id":"0190A2B4-0000-7000-8000-000000000001","value":")" + std::string(64, 'a') + R"(","type":"EXACT"})"},
        {"POST", "/api/sync/heartbeats", R"({"hostname":"Linux","agentVersion":"1","policyVersion":"1","osVersion":"x"})"},
        {"POST", "/api/sync/logs", "[]"},
        {"POST", "/api/telemetry/error", "{}"},
        {"POST", "/api/secret-shares", "{}"},
    };
    for (const auto& call : calls) {
        // Three bearers for each call: none at all, one that is not hex, and one with the right
        // length that belongs to no session.
        for (const std::string& with : {std::string(), std::string("not-a-token"), std::string(64, '0')}) {
            auto res = call.method == "GET" ? get(call.path, with) : post(call.path, call.body, with);
            ASSERT_TRUE(res) << call.path;
            EXPECT_EQ(res->status, 401) << call.method << " " << call.path << " with '" << with << "'";
            // rfind with position 0 is a prefix test: the error must start with "unauthorized".
            EXPECT_EQ(bodyOf(res)["error"].get<std::string>().rfind("unauthorized", 0), 0u);
        }
    }
    // A malformed Authorization header is no bearer either.
    auto c = server->client();
    // The bare token without the Bearer scheme must be refused.
    auto res = c.Get("/api/targeting/apps", httplib::Headers{{"Authorization", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

// The order matters: refresh once, confirm the old token is dead, then replay it. That replay must
// end the fresh token too.
TEST_F(ServerTest, RefreshReplacesTheTokenAndRetiresTheOldOne) {
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto fresh = bodyOf(res)["accessToken"].get<std::string>();
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(get("/api/targeting/apps", fresh)->status, 200);
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    EXPECT_EQ(post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "")->status, 401)
        << "a retired token cannot be renewed twice";
    EXPECT_EQ(get("/api/targeting/apps", fresh)->status, 401)
        << "an old token coming back means a copy exists: the whole session ends";
    // After the replay the session is gone, so even the fresh token cannot be renewed.
    EXPECT_EQ(post("/api/auth/refresh-legacy", json{{"token", fresh}}.dump(), "")->status, 401);
}

TEST_F(ServerTest, RefreshRejectsUnknownTokensAndMalformedBodies) {
    // A well-formed string token that matches no session gives 401. A token of the wrong type, a
    // missing token, an array or text that is not JSON gives 400. Every answer carries an error
    // field.
    const std::vector<std::pair<std::string, int>> cases{
        {json{{"token", std::string(64, 'f')}}.dump(), 401},
        {json{{"token", "short"}}.dump(), 401},
        {json{{"token", 42}}.dump(), 400},
        {json::object().dump(), 400},
        {"[]", 400},
        {"not json", 400},
    };
    for (const auto& [body, status] : cases) {
        auto res = post("/api/auth/refresh-legacy", body, "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << body;
        EXPECT_TRUE(bodyOf(res).contains("error")) << body;
    }
}

// An access lifetime of 0 means the fixture's token has already expired when the test body starts.
class ExpiredTokenTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--access-ttl", "0"}; }
};

TEST_F(ExpiredTokenTest, AnExpiredTokenIs401ButRenewsInsideTheRefreshWindow) {
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(bodyOf(res)["accessToken"].is_string());
}

// Both limits at 0, so the fixture's token is expired and already outside the refresh window. Used
// by the test below SigningOut.
class NoRefreshWindowTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--access-ttl", "0", "--refresh-window", "0"}; }
};

TEST_F(ServerTest, SigningOutEndsTheSessionOnTheServerAndOnlyThatOne) {
    std::string refresh;
    // A second session of the same user, standing in for another machine.
    const auto other = signIn(*server, "alice", "correct horse", &refresh);
    EXPECT_EQ(post("/api/auth/logout", "", "")->status, 401) << "needs the session's own token";
    EXPECT_EQ(post("/api/auth/logout", "", std::string(64, 'f'))->status, 401);
    auto res = post("/api/auth/logout", "", token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    EXPECT_EQ(post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "")->status, 401);
    // Signing out twice fails, because the token no longer names a live session.
    EXPECT_EQ(post("/api/auth/logout", "", token)->status, 401) << "already ended";
    // The same user's other sign-in (another machine) goes on.
    EXPECT_EQ(get("/api/targeting/apps", other)->status, 200);
}

TEST_F(NoRefreshWindowTest, AnExpiredTokenOutsideTheWindowCannotBeRenewed) {
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

class ThrottledLoginTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--login-max-failures", "3"}; }
};

TEST_F(ThrottledLoginTest, FailuresPastTheAllowanceMakeTheNextAttemptWaitAndSurviveARestart) {
    // These three failures use up the allowance set by --login-max-failures.
    for (int i = 0; i < 3; ++i) {
        auto res = postSignIn(*server, openSignInForm(*server), "alice", "guess");
        EXPECT_EQ(signInOutcome(res), "incorrect");
    }
    // Past the allowance each failure doubles the wait (1 s, 2 s, 4 s, then 8 s). Guess on, each time
    // the server allows it, until the wait outlasts a slow machine's form round trip and restart.
    int waitedFor = 0;
    // At most 20 rounds keeps the loop bounded. It stops once Retry-After reaches 8, which is long
    // enough to outlast a form round trip and a restart.
    for (int i = 0; i < 20 && waitedFor < 8; ++i) {
        auto res = postSignIn(*server, openSignInForm(*server), "alice", "guess");
        ASSERT_TRUE(res);
        if (signInOutcome(res) == "wait") {
            waitedFor = std::stoi(res->get_header_value("Retry-After"));
            // The test sleeps only while the wait is short, so that the next guess is let through
            // and counted.
            if (waitedFor < 8) std::this_thread::sleep_for(std::chrono::seconds(waitedFor));
        } else {
            EXPECT_EQ(signInOutcome(res), "incorrect");
        }
    }
    ASSERT_GE(waitedFor, 8);
    // Even the correct password must be held off while the wait runs, and the wait stays between 1
    // and 60 seconds.
    const auto blocked = [&] {
        auto res = postSignIn(*server, openSignInForm(*server), "alice", "correct horse");
        EXPECT_EQ(signInOutcome(res), "wait");
        const auto wait = std::stoi(res->get_header_value("Retry-After"));
        EXPECT_GE(wait, 1);
        EXPECT_LE(wait, 60) << "slowed down, not locked out";
    };
    blocked();
    // Restarting and finding the same block shows the failure count is stored, not kept in memory.
    startServer();
    blocked();
}

TEST_F(ThrottledLoginTest, ParallelFailuresAreEachCountedBeforeThePasswordIsChecked) {
    std::vector<std::thread> guessers;
    std::atomic<int> checked{0};
    std::atomic<int> refused{0};
    // All 20 threads post with one shared form, so its cookie and token are valid for every
    // attempt.
    const auto form = openSignInForm(*server);
    for (int i = 0; i < 20; ++i) {
        guessers.emplace_back([&] {
            auto res = postSignIn(*server, form, "alice", "guess");
            const auto outcome = signInOutcome(res);
            if (outcome == "incorrect") ++checked;
            if (outcome == "wait") ++refused;
        });
    }
    for (auto& t : guessers) t.join();
    // Each attempt must end as a checked failure or a refusal, never an error or a success.
    EXPECT_EQ(checked + refused, 20);
    EXPECT_LE(checked.load(), 5) << "the allowance of 3, and at most the attempts its 1 s and 2 s delays let through";
}

TEST_F(ServerTest, SessionsAreListedAndRevokedFromTheCommandLine) {
    const auto second = signIn(*server, "alice", "correct horse");
    // The fixture's session and the second one give two lines of output.
    auto listed = admin({"user", "sessions", "alice"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
    // The session id is the text before the first space. Revoking it ends `token`, which shows the
    // first line is the fixture's session.
    const auto firstId = listed.out.substr(0, listed.out.find(' '));

    auto one = admin({"user", "revoke", "alice", "--session", firstId});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    EXPECT_EQ(get("/api/targeting/apps", second)->status, 200);

    auto all = admin({"user", "revoke", "alice"});
    EXPECT_EQ(all.exitCode, 0);
    // Only the second session was still live, so the count is 1.
    EXPECT_NE(all.out.find("1 session of alice ended"), std::string::npos) << all.out;
    EXPECT_EQ(get("/api/targeting/apps", second)->status, 401);
    // Revocation also stops renewal, so a revoked session cannot come back through refresh.
    EXPECT_EQ(post("/api/auth/refresh-legacy", json{{"token", second}}.dump(), "")->status, 401);
    EXPECT_NE(admin({"user", "sessions", "alice"}).out.find("no live sessions"), std::string::npos);
}

class ShortSessionTest : public ServerTest {
protected:
    // The access lifetime is 0, so every request needs a refresh. The session lifetime is 1, which
    // the message below reads as one second.
    std::vector<std::string> serverArgs() const override { return {"--access-ttl", "0", "--session-lifetime", "1"}; }
};

TEST_F(ShortSessionTest, RenewalEndsWhenTheSessionsLifetimeFromSignInHasPassed) {
    // Renewals inside the lifetime work, and none of them extends it.
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto current = bodyOf(res)["accessToken"].get<std::string>();
    int status = 200;
    // The 10-second deadline bounds the loop if renewals keep extending the session.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status == 200 && std::chrono::steady_clock::now() < until) {
        auto next = post("/api/auth/refresh-legacy", json{{"token", current}}.dump(), "");
        ASSERT_TRUE(next);
        status = next->status;
        // Each renewal retires the token it replaces, so the newest token must be carried forward.
        if (status == 200) current = bodyOf(next)["accessToken"].get<std::string>();
    }
    EXPECT_EQ(status, 401) << "a session one second long cannot be renewed for ten";
}

TEST(ServerCommandLine, UserAddRefusesDuplicatesAndBadNamesAndGeneratesPasswordsOnRequest) {
    TempDir temp;
    const auto dir = (temp.path() / "d").string();
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "bob", "--password-stdin"}, "pw\n").exitCode, 0);
    auto again = runServerCommand({"--data-dir", dir, "user", "add", "bob", "--password-stdin"}, "pw\n");
    // Adding an existing user exits 1 and leaves the account as it was.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "bad name", "--password-stdin"}, "pw\n").exitCode, 1);
    // A blank line on stdin is an empty password and is refused.
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "carol", "--password-stdin"}, "\n").exitCode, 1);
    auto generated = runServerCommand({"--data-dir", dir, "user", "add", "dave", "--generate-password"});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    const auto at = generated.out.find("password: ");
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of "password: ". The password runs from there to the end of that line.
    const auto password = generated.out.substr(at + 10, generated.out.find('\n', at) - at - 10);
    EXPECT_EQ(password.size(), 24u);

    ServerProcess server(dir);
    // The generated password must work for a real sign-in, not just be printed.
    EXPECT_FALSE(signIn(server, "dave", password).empty());
    // Neither the bad name nor carol was stored, so only the two successful adds are listed.
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "list"}).out, "bob\ndave\n");
}

TEST(ServerCommandLine, AnOpenFolderIsTightenedOnlyWhenItIsEmptyOrAlreadyOurs) {
    TempDir temp;
    const auto empty = temp.path() / "empty";
    const auto foreign = temp.path() / "foreign";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(foreign);
    std::ofstream(foreign / "notes.txt") << "someone else's";
    // Both folders are opened to group and others, so the server's own checks decide what happens
    // next.
    for (const auto& dir : {empty, foreign}) ::chmod(dir.c_str(), 0755);

    EXPECT_EQ(runServerCommand({"--data-dir", empty.string(), "user", "list"}).exitCode, 0);
    struct stat st{};
    ::stat(empty.c_str(), &st);
    // An empty folder is tightened to 0700 and used.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto refused = runServerCommand({"--data-dir", foreign.string(), "user", "list"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("open to other users"), std::string::npos) << refused.err;
    ::stat(foreign.c_str(), &st);
    // A folder with files the server does not recognise is refused, and its mode is left
    // untouched.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "left as it was";
    // No database file is created in the refused folder.
    EXPECT_FALSE(std::filesystem::exists(foreign / "ferrowline-server.sqlite"));
}

TEST(ServerCommandLine, BadOptionsAreUsageErrors) {
    TempDir temp;
    const auto dir = (temp.path() / "d").string();
    // The first case lacks --data-dir. The others have a bad address, a negative lifetime, a
    // certificate option, an unknown option or an unknown command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--listen", "127.0.0.1:0"},
             {"--data-dir", dir, "--listen", "nowhere"},
             {"--data-dir", dir, "--access-ttl", "-5"},
             {"--data-dir", dir, "--tls-cert", "x.pem"},
             {"--data-dir", dir, "--bogus"},
             {"--data-dir", dir, "frobnicate"},
         }) {
        // Exit code 2 marks a usage error, distinct from the 1 returned for refused actions.
        // args.back() names the case if it fails.
        EXPECT_EQ(runServerCommand(args).exitCode, 2) << args.back();
    }
}

}  // namespace
}  // namespace fl::test
