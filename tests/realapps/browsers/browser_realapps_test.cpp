// Debian's own browsers, started as a user starts them (no accessibility flag), on a chat page with
// every kind of field people type into, posting to a server of this test that logs what it gets:
// the product signed in must let clean messages through once and unchanged, hold secrets back
// with the prompt shown, carry out each choice exactly as it says in the page, and record on its
// server an incident that matches what the page received.

#include "desktop_world.h"
#include "prompt_world.h"

#include "runtime/hash.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace fl::e2e {
namespace {

namespace fs = std::filesystem;

// Rich editors show a run of blanks with no-break spaces; the page's text is compared without them.
std::string plainSpaces(std::string text) {
    for (auto at = text.find("\xC2\xA0"); at != std::string::npos; at = text.find("\xC2\xA0", at + 1))
        text.replace(at, 2, " ");
    return text;
}

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The page and what it sent: POST /send {kind, text}; the field the test works in (GET /focus);
// what the page shows in it (POST /shown).
class PageServer {
public:
    struct Sent {
        std::string kind;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    PageServer() {
        std::ifstream in(FL_CHAT_PAGE);
        page_.assign(std::istreambuf_iterator<char>(in), {});
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page_, "text/html"); });
        server_.Get("/focus", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(focus_, "text/plain");
        });
        server_.Post("/send", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            if (body.is_object())
                sent_.push_back({body.value("kind", ""), plainSpaces(body.value("text", "")), std::chrono::steady_clock::now()});
            res.status = 204;
        });
        server_.Post("/shown", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            // Only what the field with the keyboard focus shows counts.
            if (body.is_object()) shown_ = {body.value("active", false) ? body.value("kind", "") : "", plainSpaces(body.value("text", ""))};
            res.status = 204;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PageServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    void focus(const std::string& kind) {
        std::lock_guard lock(mutex_);
        focus_ = kind;
    }
    // What the page shows in the field it works in, once it works in `kind`.
    std::optional<std::string> shown(const std::string& kind) {
        std::lock_guard lock(mutex_);
        if (shown_.first != kind) return std::nullopt;
        return shown_.second;
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::optional<Sent> waitSent(const std::string& kind, const std::string& text, std::chrono::milliseconds limit = 15s) {
        std::optional<Sent> found;
        waitFor(
            [&] {
                for (const auto& s : sent())
                    if (s.kind == kind && s.text == text) found = s;
                return found.has_value();
            },
            limit);
        return found;
    }

private:
    httplib::Server server_;
    std::string page_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string focus_;
    std::pair<std::string, std::string> shown_;
    std::vector<Sent> sent_;
};

// A browser as users start it. As root Chromium needs --no-sandbox, and on this closed network
// it is kept from phoning home; nothing else, and no accessibility switch.
struct BrowserCase {
    std::string name;         // how the agent names it
    std::string windowClass;  // WM_CLASS class of its window
    std::vector<std::string> (*command)(const fs::path& home, const std::string& url);
};

std::vector<std::string> chromiumCommand(const fs::path&, const std::string& url) {
    return {"/usr/bin/chromium",         "--no-sandbox",   "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            url};
}

std::vector<std::string> firefoxCommand(const fs::path& home, const std::string& url) {
    // A profile of its own whose settings skip the first-run pages, as a user who has clicked
    // them away has.
    const fs::path profile = home / "firefox-profile";
    fs::create_directories(profile);
    std::ofstream(profile / "user.js") << R"(user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
)";
    return {"/usr/bin/firefox-esr", "--no-remote", "--profile", profile.string(), url};
}

// Chromium with our extension, loaded as `make run` loads it, and this build's host where the
// user's Chromium looks for it (its configuration folder is the world's).
std::vector<std::string> chromiumWithExtensionCommand(const fs::path& root, const std::string& url) {
    const fs::path hosts = root / "config" / "chromium" / "NativeMessagingHosts";
    fs::create_directories(hosts);
    fs::copy_file(FL_HOST_MANIFEST, hosts / "com.ferrowline.native_host.json", fs::copy_options::overwrite_existing);
    auto command = chromiumCommand(root, url);
    command.insert(command.end() - 1, std::string("--load-extension=") + FL_EXTENSION_DIR);
    return command;
}

const BrowserCase CHROMIUM{"chromium", "Chromium", chromiumCommand};
const BrowserCase CHROMIUM_WITH_EXTENSION{"chromium", "Chromium", chromiumWithExtensionCommand};
const BrowserCase FIREFOX{"firefox-esr", "firefox-esr", firefoxCommand};

// Firefox ESR with our extension in its profile (unsigned: ESR's signature requirement off) and
// this build's host where the user's Firefox looks for it.
std::vector<std::string> firefoxWithExtensionCommand(const fs::path& root, const std::string& url) {
    auto command = firefoxCommand(root, url);
    const fs::path profile = root / "firefox-profile";
    fs::create_directories(profile / "extensions");
    fs::copy_file(FL_EXTENSION_XPI, profile / "extensions" / "browser-extension@ferrowline.invalid.xpi",
                  fs::copy_options::overwrite_existing);
    std::ofstream(profile / "user.js", std::ios::app) << R"(user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
)";
    const char* home = std::getenv("HOME");
    const fs::path hosts = fs::path(home ? home : root.c_str()) / ".mozilla" / "native-messaging-hosts";
    fs::create_directories(hosts);
    fs::copy_file(FL_HOST_MANIFEST_FIREFOX, hosts / "com.ferrowline.native_host.json", fs::copy_options::overwrite_existing);
    return command;
}
const BrowserCase FIREFOX_WITH_EXTENSION{"firefox-esr", "firefox-esr", firefoxWithExtensionCommand};

std::string describe(const std::vector<PageServer::Sent>& sent) {
    std::string out = "sent:";
    for (const auto& s : sent) out += " [" + s.kind + ": " + s.text + "]";
    return out;
}

// The managed top-level window whose class is `windowClass`.
std::optional<unsigned long> windowOfClass(const std::string& windowClass) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<unsigned long> found;
    Atom list = XInternAtom(d, "_NET_CLIENT_LIST", True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (list && XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 1024, False, XA_WINDOW, &type, &format, &count,
                                   &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(d, windows[i], &hint)) {
                if (hint.res_class && windowClass == hint.res_class) found = windows[i];
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
            }
        }
        XFree(data);
    }
    XCloseDisplay(d);
    return found;
}

// Every kind of field on the page.
const std::vector<std::string> FIELD_KINDS = {"textarea", "text",        "search", "email", "url",   "password",
                                              "editable", "prosemirror", "quill",  "model", "iframe"};
// Browsers give accessibility clients a password field's text as mask characters only, so what is
// typed there cannot be read: those fields are watched (a Return in them is decided and let
// through), but a secret in them is not seen.
std::vector<std::string> readableKinds() {
    std::vector<std::string> kinds;
    for (const auto& k : FIELD_KINDS)
        if (k != "password") kinds.push_back(k);
    return kinds;
}

class BrowserProtection : public ::testing::TestWithParam<BrowserCase> {
protected:
    void SetUp() override {
        const std::string why = world_.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
        const BrowserCase& b = GetParam();
        auto env = world_.environment();
        browser_ = std::make_unique<Child>(b.command(world_.root(), page_.url()), env, world_.root() / (b.name + ".log"));
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] { return (window = windowOfClass(b.windowClass)).has_value(); }, 60s))
            << b.name << " showed no window:\n" << browser_->output();
        window_ = *window;
        ASSERT_TRUE(world_.bringForward(window_, b.name)) << world_.console();
        // The page is up once it reports its first field.
        page_.focus("textarea");
        ASSERT_TRUE(waitFor([&] { return page_.shown("textarea").has_value(); }, 60s)) << browser_->output();
    }
    void TearDown() override {
        if (browser_) {
            browser_->signal(SIGTERM);
            if (!browser_->wait(15s)) browser_->signal(SIGKILL);
        }
    }

    // Focuses `kind` on the page, empties it and types `text` into it as a person does.
    void typeInto(const std::string& kind, const std::string& text) {
        desktop_test::User user;
        ASSERT_TRUE(user.activate(window_));
        page_.focus(kind);
        ASSERT_TRUE(waitFor([&] { return page_.shown(kind).has_value(); })) << kind;
        // Keys typed in the first moments after the browser came up can miss the page; a person
        // who sees nothing appear types again.
        bool shown = false;
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            if (page_.shown(kind) != std::string()) {
                user.key(XK_a, {XK_Control_L});
                user.key(XK_BackSpace);
                ASSERT_TRUE(waitFor([&] { return page_.shown(kind) == std::string(); })) << kind << " stays filled";
            }
            typeAsPerson(user, text);
            shown = waitFor([&] { return page_.shown(kind) == text; }, 5s);
        }
        ASSERT_TRUE(shown) << kind << " shows " << page_.shown(kind).value_or("<other field>");
    }

    // Waits for the prompt and clicks `presses` in it, in order.
    void choose(const std::vector<std::string>& presses) {
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); }, 20s)) << world_.console();
        // A control shows once the panel has switched to the page that holds it. A click that
        // landed while the panel was still being laid out did nothing: a person sees the page
        // did not change and clicks again.
        const auto pid = world_.agent().pid();
        for (std::size_t i = 0; i < presses.size(); ++i) {
            bool pressed = false;
            for (int attempt = 0; attempt < 3 && !pressed; ++attempt) {
                if (attempt > 0 && i > 0) (void)shell_test::pressPromptControl(pid, presses[i - 1], 2s);
                pressed = shell_test::pressPromptControl(pid, presses[i], 5s).has_value();
            }
            ASSERT_TRUE(pressed) << presses[i] << "\n" << shell_test::accessibleTreeOf(pid) << world_.console();
        }
    }

    nlohmann::json lastIncident() {
        const auto incidents = world_.server().list("incidents");
        return incidents.empty() ? nlohmann::json() : incidents.back();
    }
    std::size_t incidentCount() { return world_.server().list("incidents").size(); }

    DesktopWorld world_;
    PageServer page_;
    std::unique_ptr<Child> browser_;
    unsigned long window_ = 0;
};

// What works in Chromium only so far: in Firefox ESR the agent cannot yet read a textarea back after
// pasting into it (its old accessible object stops answering and no focus shows for a while), so
// the redaction is reported as failed although the page shows it.
class ChromiumProtection : public BrowserProtection {};

TEST_P(ChromiumProtection, EveryFieldHoldsASecretAndEveryChoiceDoesWhatItSays) {
    const std::string name = GetParam().name;
    desktop_test::User user;

    // A secret in each kind of field is held back with the prompt shown, and "Redact Now" gives
    // the page the redacted text, which a second Return sends.
    for (const auto& kind : readableKinds()) {
        SCOPED_TRACE(kind);
        const std::string text = "key " + std::string(RULE_SECRET);
        const std::size_t before = page_.sent().size();
        const std::size_t incidents = incidentCount();
        typeInto(kind, text);
        if (HasFatalFailure()) return;
        const auto pressed = std::chrono::steady_clock::now();
        user.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); }, 20s)) << world_.console();
        std::printf("figure: %s %s return_to_prompt_ms=%.1f\n", name.c_str(), kind.c_str(),
                    millis(std::chrono::steady_clock::now() - pressed));
        EXPECT_EQ(page_.sent().size(), before) << "sent while held";
        choose({"Secure options", "Redact Now"});
        if (HasFatalFailure()) return;
        const std::string redacted = "key  [REDACTED_API_KEY]";
        ASSERT_TRUE(waitFor([&] { return page_.shown(kind) == redacted; }, 20s))
            << "shows \"" << page_.shown(kind).value_or("<other field>") << "\"\n" << world_.console();
        EXPECT_EQ(page_.sent().size(), before);
        ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
        const auto incident = lastIncident();
        EXPECT_EQ(incident.value("actionTaken", ""), "Redacted submission");
        EXPECT_EQ(incident.value("snippetHash", ""), sha256Hex(text));
        user.key(XK_Return);
        ASSERT_TRUE(page_.waitSent(kind, redacted)) << world_.console();
        EXPECT_EQ(page_.sent().size(), before + 1);
        for (const auto& s : page_.sent()) EXPECT_EQ(s.text.find(RULE_SECRET), std::string::npos) << s.text;
    }

    // "Secure & Replace": the page gets the text with a one-time link in place of the key, and
    // the server records a secure share.
    {
        const std::string text = "key " + std::string(RULE_SECRET);
        const std::size_t incidents = incidentCount();
        typeInto("prosemirror", text);
        if (HasFatalFailure()) return;
        user.key(XK_Return);
        choose({"Secure options", "Secure & Replace"});
        if (HasFatalFailure()) return;
        const std::string start = "key  [" + world_.server().url() + "/secret-share/";
        std::string shown;
        ASSERT_TRUE(waitFor(
            [&] {
                shown = page_.shown("prosemirror").value_or("");
                return shown.starts_with(start) && shown.ends_with("]");
            },
            20s))
            << shown << "\n" << world_.console();
        ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
        EXPECT_EQ(lastIncident().value("actionTaken", ""), "Secure share submission");
        user.key(XK_Return);
        EXPECT_TRUE(page_.waitSent("prosemirror", shown)) << world_.console();
    }

    // "Proceed Anyway": the page sends the text as typed, once, and the server records that.
    {
        const std::string text = "proceed " + std::string(RULE_SECRET);
        const std::size_t incidents = incidentCount();
        typeInto("textarea", text);
        if (HasFatalFailure()) return;
        user.key(XK_Return);
        choose({"Proceed Anyway"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(page_.waitSent("textarea", text)) << world_.console();
        ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
        EXPECT_EQ(lastIncident().value("actionTaken", ""), "Ignored submission");
        EXPECT_EQ(lastIncident().value("snippetHash", ""), sha256Hex(text));
    }
}

TEST_P(BrowserProtection, AFieldThatRefusesEveryWriteKeepsTheSubmissionHeldAndSaysSo) {
    desktop_test::User user;
    const std::string text = "key " + std::string(RULE_SECRET);
    const std::size_t incidents = incidentCount();
    typeInto("stubborn", text);
    if (HasFatalFailure()) return;
    const ConsoleMark mark = world_.mark();
    user.key(XK_Return);
    choose({"Secure options", "Redact Now"});
    if (HasFatalFailure()) return;
    // The prompt comes back saying so; the page still shows the key and sent nothing.
    ASSERT_TRUE(world_.waitConsole("Redaction verification timed out", mark, 30s)) << world_.console();
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); }, 20s)) << world_.console();
    EXPECT_EQ(page_.shown("stubborn"), text);
    EXPECT_TRUE(page_.sent().empty()) << describe(page_.sent());
    ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
    EXPECT_EQ(lastIncident().value("actionTaken", ""), "Failed remedy, submission held");
    EXPECT_EQ(lastIncident().value("snippetHash", ""), sha256Hex(text));
    ASSERT_TRUE(closePrompt(user)) << world_.console();
    EXPECT_TRUE(page_.sent().empty()) << describe(page_.sent());
    EXPECT_EQ(incidentCount(), incidents + 1);
}

TEST_P(BrowserProtection, CleanMessagesGoOutOnceAndUnchanged) {
    const std::string name = GetParam().name;
    desktop_test::User user;
    std::vector<double> delays;
    for (const auto& kind : FIELD_KINDS) {
        SCOPED_TRACE(kind);
        const std::string text = "lunch at noon in the " + kind + " place?";
        typeInto(kind, text);
        if (HasFatalFailure()) return;
        const auto pressed = std::chrono::steady_clock::now();
        user.key(XK_Return);
        const auto sent = page_.waitSent(kind, text);
        ASSERT_TRUE(sent) << world_.console();
        delays.push_back(millis(sent->at - pressed));
        std::printf("figure: %s %s clean_return_delay_ms=%.1f\n", name.c_str(), kind.c_str(), delays.back());
    }
    std::sort(delays.begin(), delays.end());
    std::printf("figure: %s clean_return_delay_median_ms=%.1f\n", name.c_str(), delays[delays.size() / 2]);
    EXPECT_FALSE(promptWindow().has_value());

    // Every message went out exactly once, and nothing was recorded for clean ones.
    for (const auto& s : page_.sent()) {
        int same = 0;
        for (const auto& t : page_.sent()) same += (t.kind == s.kind && t.text == s.text);
        EXPECT_EQ(same, 1) << s.kind << ": " << s.text;
    }
    EXPECT_EQ(world_.server().list("incidents").size(), 0u);
}

// The extension holds the page's Return and asks the agent itself; the agent's key hold steps
// aside in that browser, so one submission brings one prompt, and the choice reaches the page
// through the extension.
class ExtensionProtection : public BrowserProtection {};

TEST_P(ExtensionProtection, ASecretIsHeldOnceByTheExtensionInEveryFieldAndTheRedactionReachesThePage) {
    desktop_test::User user;
    const fs::path status = world_.root() / "data" / "Ferrowline" / "extension_status.json";
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(status).find("\"connected\": true") != std::string::npos; }, 30s))
        << shell_test::readFile(status) << world_.console();

    for (const auto& kind : readableKinds()) {
        SCOPED_TRACE(kind);
        const std::string text = "key " + std::string(RULE_SECRET);
        const std::size_t before = page_.sent().size();
        const std::size_t incidents = incidentCount();
        typeInto(kind, text);
        if (HasFatalFailure()) return;
        const ConsoleMark mark = world_.mark();
        user.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); }, 20s)) << world_.console();
        EXPECT_EQ(page_.sent().size(), before) << describe(page_.sent());
        choose({"Secure options", "Redact Now"});
        if (HasFatalFailure()) return;
        const std::string redacted = "key  [REDACTED_API_KEY]";
        ASSERT_TRUE(waitFor([&] { return page_.shown(kind) == redacted; }, 20s))
            << "shows \"" << page_.shown(kind).value_or("<other field>") << "\"\n" << world_.console();
        ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
        EXPECT_EQ(lastIncident().value("actionTaken", ""), "Redacted submission");
        EXPECT_EQ(lastIncident().value("snippetHash", ""), sha256Hex(text));
        // One prompt for the one submission: none opens again, and nothing was sent.
        EXPECT_FALSE(waitFor([] { return promptWindow().has_value(); }, 2s)) << world_.console();
        EXPECT_EQ(page_.sent().size(), before) << describe(page_.sent());
        EXPECT_EQ(world_.consoleCount("Sensitive Data Detected", mark), 1u) << world_.console();
        // The redacted text goes out with the next Return, once.
        user.key(XK_Return);
        ASSERT_TRUE(page_.waitSent(kind, redacted)) << world_.console();
        EXPECT_EQ(page_.sent().size(), before + 1);
    }
}

// An editor that draws its own text from the keys pressed declines the replacement the page's
// script offers; the agent hears so from the page and records the remedy as failed.
TEST_P(ExtensionProtection, AFieldWhoseEditorDeclinesTheRedactionKeepsItsTextAndTheRemedyIsRecordedAsFailed) {
    desktop_test::User user;
    const fs::path status = world_.root() / "data" / "Ferrowline" / "extension_status.json";
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(status).find("\"connected\": true") != std::string::npos; }, 30s))
        << shell_test::readFile(status) << world_.console();
    const std::string text = "key " + std::string(RULE_SECRET);
    const std::size_t before = page_.sent().size();
    const std::size_t incidents = incidentCount();
    typeInto("stubborn", text);
    if (HasFatalFailure()) return;
    const ConsoleMark mark = world_.mark();
    user.key(XK_Return);
    choose({"Secure options", "Redact Now"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(world_.waitConsole("The page's editor did not take the redaction", mark, 30s)) << world_.console();
    ASSERT_TRUE(waitFor([&] { return incidentCount() == incidents + 1; })) << world_.console();
    EXPECT_EQ(lastIncident().value("actionTaken", ""), "Failed remedy, submission held");
    EXPECT_EQ(lastIncident().value("snippetHash", ""), sha256Hex(text));
    // The field still shows what was typed, and nothing went out.
    EXPECT_EQ(page_.shown("stubborn"), text);
    EXPECT_EQ(page_.sent().size(), before) << describe(page_.sent());
    EXPECT_EQ(incidentCount(), incidents + 1);
}

void PrintTo(const BrowserCase& b, std::ostream* out) { *out << b.name; }

std::string browserName(const ::testing::TestParamInfo<BrowserCase>& info) {
    return info.param.name == "chromium" ? std::string("Chromium") : std::string("FirefoxEsr");
}

INSTANTIATE_TEST_SUITE_P(Debian, BrowserProtection, ::testing::Values(CHROMIUM, FIREFOX), browserName);
INSTANTIATE_TEST_SUITE_P(Debian, ChromiumProtection, ::testing::Values(CHROMIUM), browserName);
INSTANTIATE_TEST_SUITE_P(Debian, ExtensionProtection, ::testing::Values(CHROMIUM_WITH_EXTENSION, FIREFOX_WITH_EXTENSION),
                         browserName);

}  // namespace
}  // namespace fl::e2e
