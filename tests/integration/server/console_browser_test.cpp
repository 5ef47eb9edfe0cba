// The administrator's console as a person uses it: real Chromium, the keyboard only, no
// Content-Security-Policy violation allowed, each page's screenshot kept for review.

#include "headless_browser.h"
#include "server_fixture.h"
#include "zip_builder.h"

#include <unistd.h>

#include <fstream>

namespace fl::test {
namespace {

using nlohmann::json;

// One console page: its navigation link text, its expected h1 text, and its screenshot name. The
// screenshot name without "console-" is also the page's path under /admin/, which the zoom test
// relies on.
struct ConsolePage {
    const char* link;  // the navigation link's text
    const char* heading;
    const char* shot;
};
// The keyboard test visits the pages in this order, starting each walk from the page the previous
// one left open.
const ConsolePage CONSOLE_PAGES[] = {
    {"Incidents", "Incidents", "console-incidents"},     {"Devices", "Devices", "console-devices"},
    {"Monitored apps", "Monitored apps", "console-apps"}, {"Policies", "Policies", "console-policies"},
    {"Secret rules", "Secret rules", "console-rules"},
    {"Allow-list", "Allow-list", "console-allowlist"},   {"Models", "Models", "console-models"},
    {"Accounts", "Accounts", "console-accounts"},
    {"Audit log", "Audit log", "console-audit"},
};

class ConsolePagesTest : public ServerTest {
protected:
    // Skips when the Chromium binary is not executable. The signing key is generated before
    // ServerTest::SetUp because serverArgs passes its path to the server as it starts.
    void SetUp() override {
        if (::access(FL_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        // With a signing key the models page offers its upload form.
        ASSERT_EQ(runServerCommand({"model", "keygen", "--out", signingKey().string()}).exitCode, 0);
        ServerTest::SetUp();
    }
    std::vector<std::string> serverArgs() const override { return {"--model-signing-key", signingKey().string()}; }
    std::filesystem::path signingKey() const { return temp.path() / "signing.pem"; }
    // Every test that started a browser ends by requiring an empty list of Content-Security-Policy
    // violations.
    void TearDown() override {
        if (browser) EXPECT_EQ(browser->cspViolations(), std::vector<std::string>{}) << "a page broke its own policy";
    }
    // Width and height set the window size; the zoom test uses 640 wide.
    void startBrowser(int width, int height) { browser.emplace(FL_CHROMIUM, width, height); }

    // Writes the shot under FL_PAGE_SHOTS as name.png, replacing any earlier shot with the same
    // name.
    void keepScreenshot(const std::string& name) {
        std::filesystem::create_directories(FL_PAGE_SHOTS);
        std::ofstream(std::filesystem::path(FL_PAGE_SHOTS) / (name + ".png"), std::ios::binary) << browser->screenshot();
    }
    std::string text() { return browser->eval("document.body.innerText").get<std::string>(); }
    // Yields an empty string when the page has no h1, so callers compare text instead of failing
    // on null.
    std::string heading() {
        return browser->eval("document.querySelector('h1') ? document.querySelector('h1').textContent : ''").get<std::string>();
    }
    // Trimmed text of the focused element, or an empty string when nothing is focused. Tests use
    // it to identify focused buttons and links by their label.
    std::string focusedText() {
        return browser->eval("document.activeElement ? (document.activeElement.textContent || '').trim() : ''")
            .get<std::string>();
    }

    // Presses Tab until the expression holds for the focused element; false after `most` presses.
    bool tabTo(const std::string& condition, int most = 300) {
        // The condition is wrapped in a function that receives document.activeElement as `e`, and
        // `!!e &&` guards against nothing being focused. Callers pass a small `most` to assert
        // that the target is only a few Tab presses away.
        for (int i = 0; i < most; ++i) {
            browser->press("Tab");
            if (browser->eval("(function (e) { return !!e && (" + condition + "); })(document.activeElement)") == true)
                return true;
        }
        return false;
    }

    // The login page must focus the username field on load and the password field one Tab later,
    // and Enter must submit. Sign-in counts as done when the title starts with Incidents.
    void signInByKeyboard() {
        browser->open(server->baseUrl() + "/admin/login");
        ASSERT_TRUE(browser->waitFor("document.activeElement.id === 'username'")) << "the first field has the focus";
        browser->type("alice");
        browser->press("Tab");
        ASSERT_EQ(browser->focused(), "password");
        browser->type("correct horse");
        browser->press("Enter");
        ASSERT_TRUE(browser->waitFor("document.title.indexOf('Incidents') === 0")) << text();
    }

    // Content every page can show: an incident, a device, a rule, an allowed value, a change.
    void seed() {
        // A device heartbeat whose fields the devices page must show.
        ASSERT_EQ(postJson("/api/sync/heartbeats",
                           {{"hostname", "desk-17"}, {"agentVersion", "0.3.1"}, {"policyVersion", "1"}, {"osVersion", "Debian 12"},
                            {"modelVersion", "2.10"}, {"protection", "degraded"}, {"accessibility", "granted"},
                            {"notifications", "not asked"}})
                      ->status,
                  200);
        // One incident whose metadata names an entity type; the incident detail page must show
        // API_KEY from it.
        const json batch{{{"id", "0190A2B4-0000-7000-8000-000000000001"},
                          {"ruleId", "slack-secrets"},
                          {"appName", "HexChat"},
                          {"actionTaken", "Redacted submission"},
                          {"timestamp", "2026-12-13T09:15:00Z"},
                          {"snippetHash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                          {"metadata", R"({"entity_types":"API_KEY"})"},
                          {"synced", false}}};
        ASSERT_EQ(postJson("/api/sync/logs", batch)->status, 200);
        // One secret rule and one allowed value, added through the admin import.
        const json config{
            {"secretRules", {{{"id", "0190a2b4-0000-7000-8000-0000000000aa"}, {"displayName", "INTERNAL_TOKEN"},
                              {"regex", "itk_[A-Za-z0-9]{24}"}}}},
            {"allowlist", {{{"id", "0190A2B4-0000-7000-8000-0000000000BB"}, {"value", std::string(64, 'b')}, {"type", "EXACT"}}}}};
        const auto file = temp.path() / "config.json";
        std::ofstream(file) << config.dump();
        ASSERT_EQ(admin({"config", "import", file.string()}).exitCode, 0);
        // A model package zipped and published on the stable channel, signed with the key
        // generated in SetUp.
        const auto zip = temp.path() / "models.zip";
        writeZip(zip, {{"models/model_info.json", R"({"version":"2.10","channel":"stable","files":{}})"},
                       {"models/model.onnx", "weights"}});
        const auto published = admin({"model", "publish", "--channel", "stable", zip.string(), "--signing-key",
                                      signingKey().string(), "--min-app-version", "0.3.0"});
        ASSERT_EQ(published.exitCode, 0) << published.err;
    }

    // Empty until startBrowser, so TearDown checks for policy violations only in tests that opened
    // a browser.
    std::optional<HeadlessBrowser> browser;
};

// Adds HexChat on the Monitored apps page by keyboard alone. The form's field order and defaults
// are asserted Tab by Tab, and the result is checked through the agent API and then in the audit
// log.
TEST_F(ConsolePagesTest, AnAdministratorSignsInAndAddsAChatAppWithTheKeyboardAlone) {
    startBrowser(1280, 900);
    signInByKeyboard();
    keepScreenshot("console-signed-in");
    ASSERT_TRUE(tabTo("e.textContent === 'Monitored apps'"));
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.title.indexOf('Monitored apps') === 0")) << text();
    // A link skips the long list of apps to the form.
    ASSERT_TRUE(tabTo("e.textContent === 'Add an app'", 20));
    browser->press("Enter");
    browser->press("Tab");
    ASSERT_EQ(browser->focused(), "processName");
    browser->type("HexChat");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "id");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "group");
    // After the process name is typed, the group field must already hold "chat".
    EXPECT_EQ(browser->eval("document.activeElement.value"), "chat");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "input");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "submit");
    browser->press("Tab");
    EXPECT_EQ(browser->focused(), "enabled");
    EXPECT_EQ(browser->eval("document.activeElement.checked"), true);
    browser->press("Tab");
    EXPECT_EQ(focusedText(), "Add the app");
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.body.innerText.indexOf('The app was added') >= 0")) << text();
    // After the form post, the browser must end up on a GET URL carrying done=app-added.
    EXPECT_EQ(browser->eval("location.pathname + location.search"), "/admin/apps?done=app-added")
        << "the page kept after the post is a GET";
    keepScreenshot("console-app-added");

    const auto apps = bodyOf(get("/api/targeting/apps", token));
    // The test never typed the id "hexchat": the id field was left as the page filled it in.
    const auto hexchat = std::find_if(apps.begin(), apps.end(), [](const json& a) { return a["id"] == "hexchat"; });
    ASSERT_NE(hexchat, apps.end());
    EXPECT_EQ((*hexchat)["isEnabled"], true);
    EXPECT_EQ((*hexchat)["targets"][0]["targetType"], "Input");

    ASSERT_TRUE(tabTo("e.textContent === 'Audit log'", 50)) << "the navigation comes first again";
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.title.indexOf('Audit log') === 0"));
    EXPECT_NE(text().find("app.add"), std::string::npos) << text();
}

// Edits the chat group's policy by typing "EMAIL Audit" into its lines field and saving. The test
// then looks in /api/policies for an Audit rule matching EMAIL for the group chat.
TEST_F(ConsolePagesTest, AGroupsPolicyIsEditedWithTheKeyboardAlone) {
    startBrowser(1280, 1000);
    signInByKeyboard();
    ASSERT_TRUE(tabTo("e.textContent === 'Policies'", 12));
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.title.indexOf('Policies') === 0")) << text();
    // A link per group leads past the others to its lines.
    ASSERT_TRUE(tabTo("e.textContent === 'chat'", 30));
    browser->press("Enter");
    // After the group link is followed, the field lines-chat must be at most three Tab presses
    // away.
    ASSERT_TRUE(tabTo("e.id === 'lines-chat'", 3)) << browser->focused();
    browser->type("EMAIL Audit");
    // Enter here must not submit: the next Tab is expected to reach the save button.
    browser->press("Enter");
    browser->press("Tab");
    EXPECT_EQ(focusedText(), "Save the policy of chat");
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.body.innerText.indexOf(\"The group's policy was saved\") >= 0")) << text();
    keepScreenshot("console-policy-saved");

    const auto served = bodyOf(get("/api/policies", token));
    ASSERT_EQ(served.size(), 1u);
    bool found = false;
    // A rule matches when its action is Audit and its first nested condition group holds EMAIL and
    // then chat. `found` stays true once any rule matches.
    for (const auto& rule : served[0]["rules"]) {
        const auto& c = rule["conditions"][0]["conditions"];
        found = found || (rule["action"] == "Audit" && c[0]["value"] == "EMAIL" && c[1]["value"] == "chat");
    }
    EXPECT_TRUE(found) << served.dump(2);
    ASSERT_TRUE(tabTo("e.textContent === 'Audit log'", 50));
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.title.indexOf('Audit log') === 0"));
    EXPECT_NE(text().find("policy.set"), std::string::npos) << text();
}

// Reaches every page by keyboard from the top of the previous one, then checks that the seeded
// incident and device appear.
TEST_F(ConsolePagesTest, EveryPageIsReachedByKeyboardAndShowsWhatAgentsReported) {
    seed();
    startBrowser(1280, 1000);
    signInByKeyboard();
    for (const auto& page : CONSOLE_PAGES) {
        // From the top of the page, the skip link first, then the navigation.
        browser->press("Tab");
        EXPECT_EQ(focusedText(), "Skip to content") << page.link;
        ASSERT_TRUE(tabTo("e.textContent === '" + std::string(page.link) + "'", 12)) << page.link;
        browser->press("Enter");
        ASSERT_TRUE(browser->waitFor("document.querySelector('h1') && document.querySelector('h1').textContent === '" +
                                     std::string(page.heading) + "'"))
            << page.link << ": " << text();
        // The current page's navigation link must carry aria-current=page.
        EXPECT_EQ(browser->eval("document.querySelector('[aria-current=page]').textContent"), page.link);
        keepScreenshot(page.shot);
    }
    browser->open(server->baseUrl() + "/admin/incidents");
    EXPECT_NE(text().find("HexChat"), std::string::npos);
    // The incident's detail link text is its timestamp.
    ASSERT_TRUE(tabTo("e.textContent === '2026-12-13T09:15:00Z'", 40)) << "the incident's detail link";
    browser->press("Enter");
    ASSERT_TRUE(browser->waitFor("document.title.indexOf('Incident -') === 0")) << text();
    EXPECT_NE(text().find("API_KEY"), std::string::npos);
    keepScreenshot("console-incident");
    browser->open(server->baseUrl() + "/admin/devices");
    // Each value reported in the seeded heartbeat must appear on the devices page.
    for (const char* shown : {"desk-17", "0.3.1", "Debian 12", "2.10", "degraded", "not asked"})
        EXPECT_NE(text().find(shown), std::string::npos) << shown;
}

// Opens each page directly by URL in a 640-wide window and requires the document to be no wider
// than the window.
TEST_F(ConsolePagesTest, AtTwoHundredPercentZoomPagesReflowWithoutScrollingSideways) {
    seed();
    // 640 CSS pixels wide is a 1280-pixel window at 200 %.
    startBrowser(640, 900);
    signInByKeyboard();
    for (const auto& page : CONSOLE_PAGES) {
        // The path is the shot name without "console-", so console-rules opens /admin/rules.
        browser->open(server->baseUrl() + "/admin/" +
                      std::string(page.shot).substr(std::string("console-").size()));
        ASSERT_TRUE(browser->waitFor("document.querySelector('h1') && document.querySelector('h1').textContent === '" +
                                     std::string(page.heading) + "'"))
            << text();
        // Wide tables scroll inside their own box; the page itself never does.
        EXPECT_LE(browser->eval("document.documentElement.scrollWidth").get<int>(),
                  browser->eval("window.innerWidth").get<int>())
            << page.link;
        keepScreenshot(std::string(page.shot) + "-200pct");
    }
}

}  // namespace
}  // namespace fl::test
