// The sign-in and secure-link pages as a person uses them: real Chromium, keyboard and mouse,
// no Content-Security-Policy violation allowed, each state's screenshot kept for review.

#include "headless_browser.h"
#include "server_fixture.h"

#include "secure_share/secret_encryption.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fl::test {
namespace {

using nlohmann::json;

// Adds one headless Chromium per test on top of the server fixture; `browser` exists only when
// SetUp got past the skip.
class PagesTest : public ServerTest {
protected:
    void SetUp() override {
        // The skip comes before ServerTest::SetUp, so no server starts when Chromium is missing,
        // and `browser` stays empty for TearDown.
        if (::access(FL_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        ServerTest::SetUp();
        browser.emplace(FL_CHROMIUM);
    }
    void TearDown() override {
        // Runs after every test body, so a policy violation at any step fails the test even when
        // all its own expectations passed; comparing with an empty vector prints each violation.
        if (browser) EXPECT_EQ(browser->cspViolations(), std::vector<std::string>{}) << "the page broke its own policy";
    }

    // Compares what the page looks like in this state with its golden image, and keeps the shot
    // (the README's pictures come from here). FL_UPDATE_GOLDENS=1 writes new golden images.
    void keepScreenshot(const std::string& name) {
        const auto shot = browser->screenshot();
        std::filesystem::create_directories(FL_PAGE_SHOTS);
        // The shot is saved before any comparison, so a failed comparison still leaves the current
        // picture in FL_PAGE_SHOTS to look at.
        std::ofstream(std::filesystem::path(FL_PAGE_SHOTS) / (name + ".png"), std::ios::binary) << shot;
        const auto golden = std::filesystem::path(FL_PAGE_GOLDENS) / (name + ".png");
        const char* update = std::getenv("FL_UPDATE_GOLDENS");
        if (update && std::string(update) == "1") {
            // In update mode the golden image is overwritten and nothing is compared, so such a
            // run never fails here.
            std::ofstream(golden, std::ios::binary) << shot;
            return;
        }
        std::ifstream in(golden, std::ios::binary);
        // An ASSERT in a void helper returns only from this helper; the test itself goes on.
        ASSERT_TRUE(in) << "no golden image " << golden << " (FL_UPDATE_GOLDENS=1 makes one)";
        const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Anti-aliasing may move a few pixels; a changed text or layout moves far more than 0.5 %.
        EXPECT_LE(browser->differingPixels(shot, expected), 0.005)
            << name << " looks different from " << golden << "; see " << FL_PAGE_SHOTS;
    }

    // Most checks search this visible text with find(), so they match a sentence anywhere on the
    // page.
    std::string text() { return browser->eval("document.body.innerText").get<std::string>(); }
    // The pages name their current state in the body's data-state attribute; the tests wait on it
    // rather than on wording.
    std::string state() { return browser->eval("document.body.getAttribute('data-state')").get<std::string>(); }

    // A link as the agent makes it: the share stored with its key's verifier.
    std::string shareLink(const std::string& secret) { return makeLink(secret, true); }
    // A link of an older agent, which sent no verifier.
    std::string legacyShareLink(const std::string& secret) { return makeLink(secret, false); }
    // Encrypts locally and posts only ciphertext, iv and, optionally, the verifier. The key goes
    // into the link alone, after '#', which is where the tests cut it out again.
    std::string makeLink(const std::string& secret, bool withVerifier) {
        // std::get throws if encrypt returned its other alternative, which fails the test with an
        // exception.
        const auto sealed = std::get<CryptoProvider::Sealed>(CryptoProvider::encrypt(secret));
        json body{{"ciphertext", sealed.ciphertext}, {"iv", sealed.iv}};
        if (withVerifier) body["verifier"] = shareKeyVerifier(sealed.key);
        auto res = postJson("/api/secret-shares", body);
        return makeSecretShareLink(server->baseUrl(), bodyOf(res)["document_id"].get<std::string>(), sealed.key);
    }
    // Drops the fragment, then keeps the last path segment: "…/x/abc#k" gives "abc".
    static std::string idOf(const std::string& link) {
        const auto path = link.substr(0, link.find('#'));
        return path.substr(path.rfind('/') + 1);
    }

    std::optional<HeadlessBrowser> browser;
};

TEST_F(PagesTest, SignInWithTheKeyboardEndsOnTheCompletionPageWithTheAgentsLink) {
    // The state value must come back unchanged in the agent's link, which is checked further down.
    browser->open(server->baseUrl() + "/api/auth/login?state=s7Qx-3");
    // Autofocus lands with the first rendering after load.
    EXPECT_TRUE(browser->waitFor("document.activeElement.id === 'username'")) << "the first field has the focus";
    keepScreenshot("sign-in");
    browser->type("alice");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "password");
    browser->press("Tab");
    EXPECT_EQ(browser->eval("document.activeElement.type"), "submit");
    // The password is typed next, so the focus has to return from the submit button to the
    // password field first.
    browser->press("Tab", true);
    browser->type("correct horse");
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.querySelector('h1') && document.querySelector('h1').textContent === 'Sign-in complete'"))
        << text();
    EXPECT_NE(text().find("The Ferrowline agent has your sign-in."), std::string::npos);
    const auto link = browser->eval("document.getElementById('open-agent').href").get<std::string>();
    EXPECT_EQ(link.rfind("ferrowline://auth?token=", 0), 0u) << link;
    EXPECT_EQ(queryValue(link, "state"), "s7Qx-3");
    // A 200 from an authenticated API route shows that the link carries a working token, not just
    // a token-shaped string.
    EXPECT_EQ(get("/api/targeting/apps", queryValue(link, "token"))->status, 200);
    // Neither the address nor the form holds a token or the password.
    const auto address = browser->eval("location.href").get<std::string>();
    // The address is the bare completion path with no query string, so the token never appeared in
    // the URL.
    EXPECT_EQ(address, server->baseUrl() + "/api/auth/login/complete");
    EXPECT_EQ(browser->eval("document.querySelectorAll('input').length"), 0);
    keepScreenshot("sign-in-complete");

    // Going back to this page later shows no token any more.
    browser->reload();
    EXPECT_NE(text().find("already handed to the Ferrowline agent"), std::string::npos) << text();
    EXPECT_EQ(browser->eval("document.documentElement.outerHTML.indexOf('ferrowline://')"), -1);
}

TEST_F(PagesTest, AWrongPasswordShowsTheErrorAndPutsTheFocusBackInThePasswordField) {
    browser->open(server->baseUrl() + "/api/auth/login");
    ASSERT_TRUE(browser->waitFor("document.activeElement.id === 'username'"));
    browser->type("alice");
    browser->press("Tab");
    browser->type("wrong");
    browser->press("Enter");
    // Only the error element's presence is awaited; its wording is checked in the next step.
    ASSERT_TRUE(browser->waitFor("document.getElementById('error')"));
    EXPECT_NE(text().find("Incorrect user name or password."), std::string::npos);
    EXPECT_TRUE(browser->waitFor("document.activeElement.id === 'password'")) << browser->focused();
    // The user name survives the failed attempt, so only the password has to be typed again.
    EXPECT_EQ(browser->eval("document.getElementById('username').value"), "alice");
    keepScreenshot("sign-in-wrong-password");
    // And the corrected password goes through from there (the form's token was renewed).
    browser->type("correct horse");
    browser->press("Enter");
    EXPECT_TRUE(browser->waitFor("document.title === 'Ferrowline sign-in complete'")) << text();
    // Back lands on the form as a page fetched again with a GET, not on the answer to a post the
    // browser would offer to resend (with the password).
    browser->eval("history.back()");
    // Waits for the GET form carrying the error marker in its query, with its password field
    // present, rather than checking the address immediately after history.back().
    EXPECT_TRUE(browser->waitFor("location.pathname === '/api/auth/login' && location.search.indexOf('error=incorrect') >= 0 "
                                 "&& !!document.getElementById('password')"))
        << browser->eval("location.href") << ": " << text();
    EXPECT_EQ(browser->eval("document.getElementById('password').value"), "") << "nothing was kept or resent";
}

TEST_F(PagesTest, ASecretIsFetchedOnlyWhenRevealedAndThenShownOnceWithACopyButton) {
    // Mixes markup characters, quotes, an en dash, Cyrillic, an emoji and right-to-left Hebrew, so
    // one comparison checks text-not-markup display, the UTF-8 round trip and the need for
    // dir=auto.
    const std::string secret = "sk_live_<b>&\"42\" – ключ 🔑 שלום";
    const auto link = shareLink(secret);
    browser->open(link);
    // The state is read straight after opening, before any click: loading alone must not fetch the
    // secret.
    EXPECT_EQ(state(), "ready");
    EXPECT_NE(text().find("Reveal the secret"), std::string::npos);
    keepScreenshot("secret-ready");
    // A link checker that runs the page's script stops here: loading again still finds the share.
    browser->open("about:blank");
    // A second load of the same link is still "ready", so the first load consumed nothing.
    browser->open(link);
    ASSERT_EQ(state(), "ready");

    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'shown'")) << text();
    EXPECT_EQ(browser->eval("document.getElementById('secret').textContent"), secret)
        << "shown as text, never as markup";
    EXPECT_EQ(browser->eval("document.getElementById('secret').getAttribute('dir')"), "auto");
    // The fragment holding the key is cleared from the address once the secret is shown.
    EXPECT_EQ(browser->eval("location.hash"), "") << "the key left the address bar";
    keepScreenshot("secret-revealed");

    browser->clickOn("#copy");
    ASSERT_TRUE(browser->waitFor("document.getElementById('copy').textContent !== 'Copy'"));
    const auto copyLabel = browser->eval("document.getElementById('copy').textContent").get<std::string>();
    // Either outcome passes, since whether clipboard access is granted depends on the environment
    // the browser runs in.
    if (copyLabel == "Copied") {
        SUCCEED();
    } else {
        // No clipboard access here: the text is selected for Ctrl+C instead.
        EXPECT_EQ(copyLabel, "Press Ctrl+C to copy");
        EXPECT_EQ(browser->eval("String(window.getSelection())"), secret);
    }

    browser->reload();
    // A reload in the same tab gets the "already shown" state instead of another reveal.
    EXPECT_EQ(state(), "already-shown") << text();
    EXPECT_NE(text().find("This secret was already shown on this page and cannot be opened again."), std::string::npos);

    // Anyone else with the full link finds it gone.
    browser->open("about:blank");
    browser->open(link);
    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'gone'")) << text();
    // The other reader gets "gone" after clicking, and no part of the secret appears on the page.
    EXPECT_EQ(text().find("sk_live_"), std::string::npos);
}

TEST_F(PagesTest, KeyboardAloneRevealsTheSecret) {
    browser->open(shareLink("by keyboard"));
    // A single Tab reaches the reveal button, so nothing focusable comes before it.
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "reveal");
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'shown'")) << text();
    // The revealed secret takes the focus, and the next Tab reaches the copy button.
    EXPECT_EQ(browser->focused(), "secret") << "the focus moves to what was revealed";
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "copy");
}

TEST_F(PagesTest, AnAlteredKeyOfALinkWithoutVerifierSaysTheKeyDoesNotMatchAndTheSecretIsGone) {
    auto link = legacyShareLink("exact bytes");
    const auto hash = link.find('#');
    // Changes the fifth character after '#' to 'A', or to 'B' if it already was 'A', so the key
    // always differs. With no verifier stored, the mismatch can only be found after the share has
    // been fetched, which is why the page reports it deleted.
    link[hash + 5] = link[hash + 5] == 'A' ? 'B' : 'A';
    browser->open(link);
    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'key-mismatch'")) << text();
    EXPECT_NE(text().find("does not match"), std::string::npos);
    EXPECT_NE(text().find("deleted from the server"), std::string::npos);
    keepScreenshot("secret-key-mismatch");
}

TEST_F(PagesTest, TheCommonestTyposOfACopiedLinkSayItIsMistypedAndLeaveTheSecret) {
    const auto link = shareLink("typed by hand");
    const auto hash = link.find('#');
    const std::string key = link.substr(hash + 1);
    // Typos inside the key, where every character still decodes: the last ones carry the padding.
    auto substituted = key;
    // Picks 'Q', or 'R' if the character already was 'Q', so the key always changes.
    substituted[5] = substituted[5] == 'Q' ? 'R' : 'Q';
    auto swapped = key;
    std::size_t at = 8;
    while (swapped[at] == swapped[at + 1]) ++at;
    std::swap(swapped[at], swapped[at + 1]);
    auto flipped = key;
    at = 12;
    while (!std::isalpha(static_cast<unsigned char>(flipped[at]))) ++at;
    flipped[at] = std::isupper(static_cast<unsigned char>(flipped[at])) ? std::tolower(flipped[at]) : std::toupper(flipped[at]);
    struct Case {
        const char* name;
        std::string key;
    };
    for (const auto& typo : {Case{"a substituted character", substituted}, Case{"two swapped characters", swapped},
                             Case{"one letter's case flipped", flipped}}) {
        // Makes sure each typo really changed the key before its outcome is judged.
        ASSERT_NE(typo.key, key) << typo.name;
        // The URLs differ only after '#', and such a navigation stays in the same document; going
        // through about:blank forces each link to load as a fresh page.
        browser->open("about:blank");
        browser->open(link.substr(0, hash + 1) + typo.key);
        browser->clickOn("#reveal");
        ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'mistyped'"))
            << typo.name << ": " << text();
        EXPECT_NE(text().find("This link is mistyped"), std::string::npos) << typo.name;
        // Unlike the altered legacy link, a mistyped link leaves the share on the server and never
        // shows the secret.
        EXPECT_NE(text().find("still waiting"), std::string::npos) << typo.name;
        EXPECT_EQ(text().find("typed by hand"), std::string::npos) << typo.name;
    }
    keepScreenshot("secret-mistyped");

    // The right link still opens it, once.
    browser->open("about:blank");
    browser->open(link);
    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'shown'")) << text();
    EXPECT_EQ(browser->eval("document.getElementById('secret').textContent"), "typed by hand");
    // After the one successful reveal, a direct request with the correct verifier gets 404: the
    // share is consumed.
    auto again = get("/api/secret-shares/" + idOf(link) + "?verifier=" + shareKeyVerifier(key), "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

TEST_F(PagesTest, AnUnreachableServerIsANetworkErrorAndTheShareWaits) {
    const auto link = shareLink("wait for me");
    browser->open(link);
    // The server stops after the page has loaded, so only the request made by the reveal fails.
    server.reset();
    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'network-error'")) << text();
    EXPECT_NE(text().find("could not be reached"), std::string::npos);
    // The reveal button is enabled again afterwards, so the reader can retry.
    EXPECT_EQ(browser->eval("document.getElementById('reveal').disabled"), false) << "the reader may try again";
}

TEST_F(PagesTest, ALeadingByteOrderMarkIsPartOfTheSecret) {
    // These three bytes are the UTF-8 form of U+FEFF; with the 14 characters of "after the mark"
    // the shown text must be 15 UTF-16 units long, so the mark was kept.
    browser->open(shareLink("\xEF\xBB\xBF" "after the mark"));
    browser->clickOn("#reveal");
    ASSERT_TRUE(browser->waitFor("document.body.getAttribute('data-state') === 'shown'")) << text();
    EXPECT_EQ(browser->eval("document.getElementById('secret').textContent.charCodeAt(0)"), 0xFEFF);
    EXPECT_EQ(browser->eval("document.getElementById('secret').textContent.length"), 15);
}

TEST_F(PagesTest, ALinkWithoutItsKeyIsRefusedAndLeavesTheShareUnopened) {
    const auto link = shareLink("keep me");
    // Opens the link with its whole fragment, and so its key, removed.
    browser->open(link.substr(0, link.find('#')));
    EXPECT_EQ(state(), "incomplete");
    EXPECT_EQ(browser->eval("document.getElementById('reveal').hidden"), true);
    // The verifier comes from the key cut from the full link, so the 200 shows the share is still
    // waiting for the complete link.
    auto res = get("/api/secret-shares/" + idOf(link) + "?verifier=" + shareKeyVerifier(link.substr(link.find('#') + 1)), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "the share is still there for the complete link";
}

TEST_F(PagesTest, WithoutJavaScriptOnlyTheExplanationIsShown) {
    const auto link = shareLink("no script");
    // Script off for the page; DevTools can still read it.
    browser->disableScripts();
    browser->open(link);
    const auto shown = text();
    EXPECT_NE(shown.find("This page needs JavaScript to decrypt the secret in your browser."), std::string::npos) << shown;
    // Neither the progress text nor the reveal button may show when script is off.
    EXPECT_EQ(shown.find("Opening the secret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Reveal"), std::string::npos) << shown;
}

}  // namespace
}  // namespace fl::test
