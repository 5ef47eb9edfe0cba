// Debian's Chromium and Firefox ESR as a user starts them (a profile under HOME, the host's
// manifest where the user's browser looks for it), with our extension installed, on a chat page
// of this test whose server logs what the page sent. The agent's socket is scripted: the chain from the page's
// Enter through the extension and ferrowline-native-host to the agent and back is what is
// checked, with what the page's server got as the verdict.
#include "desktop_fixture.h"
#include "posix/unix_submission_listener.h"
#include "relay/submission_protocol.h"
#include "runtime/run_loop.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Enter in the textarea sends its text; every change of it is reported; and the page's own
// script plays a hostile page: it fires Enter and Send at the field itself, many times, and
// looks for anything of ours in its world.
constexpr const char* PAGE = R"(<!doctype html><meta charset="utf-8"><title>chat</title>
<textarea id="t" autofocus rows="4" cols="60"></textarea><br><button id="send" style="width:320px;height:120px">Send</button>
<script>
let seq = 0;
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(Object.assign({seq: ++seq}, body))});
const t = document.getElementById('t');
t.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); post('/send', {text: t.value}); t.value = ''; post('/shown', {text: ''}); }
});
t.addEventListener('input', () => post('/shown', {text: t.value}));
const send = document.getElementById('send');
send.addEventListener('click', () => { post('/send', {text: 'clicked:' + t.value}); t.value = ''; post('/shown', {text: ''}); t.focus(); });
// Where the Send button is on the screen: the window's place plus the browser's own frame above the page.
const where = () => { const r = send.getBoundingClientRect(); post('/where', {
  x: screenX + (outerWidth - innerWidth) / 2 + r.left + r.width / 2, y: screenY + (outerHeight - innerHeight) + r.top + r.height / 2}); };
addEventListener('resize', where);
setInterval(where, 500);
addEventListener('load', () => {
  const saved = t.value;
  for (let i = 0; i < 200; i++) {
    t.value = 'page made token secretvalue';
    t.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true, cancelable: true}));
    t.value = 'page made token secretvalue';
    send.click();
  }
  t.value = saved;
  post('/probe', {guard: typeof window.FerrowlineGuard, chrome: typeof (window.chrome && window.chrome.runtime && window.chrome.runtime.sendMessage)});
});
setInterval(() => post('/focus', {focused: document.hasFocus() && document.activeElement === t}), 200);
</script>)";

class PageServer {
public:
    PageServer() {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(PAGE, "text/html"); });
        server_.Post("/(send|shown|focus|probe|where)", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            const std::string what = req.matches[1];
            if (what == "send") sent_.push_back({body.value("text", ""), Clock::now()});
            // Requests may overtake one another: the newest report wins.
            if (what == "shown" && body.value("seq", 0) > shownSeq_) {
                shown_ = body.value("text", "");
                shownSeq_ = body.value("seq", 0);
            }
            if (what == "focus") focused_ = body.value("focused", false);
            if (what == "probe") probe_ = body;
            if (what == "where") where_ = {body.value("x", 0.0), body.value("y", 0.0)};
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
    std::vector<std::pair<std::string, Clock::time_point>> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // What the user's actions sent (the page's own script sends marked texts).
    std::vector<std::string> sentTexts() {
        std::vector<std::string> texts;
        for (const auto& [text, _] : sent())
            if (!pageMade(text)) texts.push_back(text);
        return texts;
    }
    std::size_t pageMadeSends() {
        std::size_t n = 0;
        for (const auto& [text, _] : sent()) n += pageMade(text) ? 1 : 0;
        return n;
    }
    static bool pageMade(const std::string& text) { return text.find("page made") != std::string::npos; }
    std::string shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // A new browser's page reports afresh.
    void newPage() {
        std::lock_guard lock(mutex_);
        focused_ = false;
        shown_.clear();
        shownSeq_ = 0;
    }
    bool focused() {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    std::pair<double, double> sendButton() {
        std::lock_guard lock(mutex_);
        return where_;
    }
    nlohmann::json probe() {
        std::lock_guard lock(mutex_);
        return probe_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Clock::time_point>> sent_;
    std::string shown_;
    long shownSeq_ = 0;
    bool focused_ = false;
    std::pair<double, double> where_{-1, -1};
    nlohmann::json probe_;
};

// The agent's socket: clean unless the text names a secret (then the prompt opens and, a moment
// later, the user's choice replaces it), and silent for a text that says it is slow.
class Agent {
public:
    explicit Agent(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            loop_.post([this] {
                listening_ = listener_.listen(path_, [this](ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
                    handle(std::move(frame), std::move(reply));
                });
                started_ = true;
            });
            loop_.run();
            listener_.close();
        });
        while (!started_) std::this_thread::sleep_for(1ms);
    }
    ~Agent() {
        loop_.stop();
        thread_.join();
    }
    bool listening() const { return listening_; }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int registrations() const { return registrations_; }
    // What the page said became of the replacement of `text`, once it said it (or fell silent).
    std::optional<std::string> outcomeOf(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [t, word] : outcomes_)
            if (t == text) return word;
        return std::nullopt;
    }

private:
    void handle(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
        const auto kind = static_cast<relay::FrameKind>(frame.kind);
        const auto decoded = relay::decodeSubmission(frame.payload, kind);
        if (!std::holds_alternative<relay::Submission>(decoded)) return reply->close();
        const auto& s = std::get<relay::Submission>(decoded);
        if (kind == relay::FrameKind::registration) {
            ++registrations_;
            return reply->close();
        }
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(s.text);
            kept_.push_back(reply);
        }
        if (s.text.find("slow") != std::string::npos) return;
        if (s.text.find("secretvalue") == std::string::npos) {
            reply->send(relay::encodeAnswer({relay::Verdict::run, {}}), true);
            return;
        }
        reply->send(relay::encodeAnswer({relay::Verdict::pending, {}}), false);
        std::string redacted = s.text;
        redacted.replace(redacted.find("secretvalue"), 11, "[REDACTED]");
        // The user takes a while in the prompt: longer than the page's own deadline.
        // The page then says whether its field took the replacement.
        loop_.postAfter(std::chrono::milliseconds(3500), [this, reply, redacted, text = s.text] {
            reply->sendAndAwait(relay::encodeAnswer({relay::Verdict::rewrite, redacted}), relay::REMEDY_OUTCOME_TIME,
                                [this, text](std::optional<ReceivedFrame> frame) {
                                    std::string word = "nothing";
                                    if (frame && frame->kind == static_cast<std::uint8_t>(relay::FrameKind::outcome)) {
                                        const auto o = relay::decodeOutcome(frame->payload);
                                        if (const auto* outcome = std::get_if<relay::RemedyOutcome>(&o))
                                            word = std::string(relay::rawValue(*outcome));
                                    }
                                    std::lock_guard lock(mutex_);
                                    outcomes_.emplace_back(text, word);
                                });
        });
    }

    std::string path_;
    RunLoopExecutor loop_;
    posix::UnixSubmissionListener listener_{loop_};
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> listening_{false};
    std::atomic<int> registrations_{0};
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::pair<std::string, std::string>> outcomes_;
    std::vector<std::shared_ptr<SubmissionReply>> kept_;
};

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

// A browser as users start it, with our extension installed the way it is for that browser.
struct BrowserCase {
    std::string name;
    std::string binary;
    std::string windowClass;
    // Puts the host's manifest where the browser looks (and, with `extension`, the extension);
    // the command line.
    std::vector<std::string> (*prepare)(const fs::path& home, const std::string& url, bool extension);
};

// As root Chromium needs --no-sandbox, and on this closed network it is kept from phoning home;
// the extension is loaded the way `make run` loads it.
std::vector<std::string> prepareChromium(const fs::path& home, const std::string& url, bool extension) {
    const fs::path hosts = home / ".config" / "chromium" / "NativeMessagingHosts";
    fs::create_directories(hosts);
    fs::copy_file(FL_HOST_MANIFEST, hosts / "com.ferrowline.native_host.json", fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {"/usr/bin/chromium", "--no-sandbox", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-first-run"};
    if (extension) argv.push_back(std::string("--load-extension=") + FL_EXTENSION_DIR);
    argv.push_back(url);
    return argv;
}

// Firefox ESR takes the extension from its profile's extension folder; its first-run pages are
// clicked away and, the extension being unsigned, ESR's signature requirement is off.
std::vector<std::string> prepareFirefox(const fs::path& home, const std::string& url, bool extension) {
    const fs::path hosts = home / ".mozilla" / "native-messaging-hosts";
    fs::create_directories(hosts);
    fs::copy_file(FL_HOST_MANIFEST_FIREFOX, hosts / "com.ferrowline.native_host.json", fs::copy_options::overwrite_existing);
    const fs::path profile = home / (extension ? "firefox-profile" : "firefox-plain-profile");
    fs::create_directories(profile / "extensions");
    if (extension)
        fs::copy_file(FL_EXTENSION_XPI, profile / "extensions" / "browser-extension@ferrowline.invalid.xpi",
                      fs::copy_options::overwrite_existing);
    std::ofstream(profile / "user.js") << R"(user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("xpinstall.signatures.required", false);
user_pref("extensions.autoDisableScopes", 0);
user_pref("extensions.enabledScopes", 15);
)";
    return {"/usr/bin/firefox-esr", "--no-remote", "--profile", profile.string(), url};
}

const BrowserCase CHROMIUM{"chromium", "/usr/bin/chromium", "Chromium", prepareChromium};
const BrowserCase FIREFOX{"firefox", "/usr/bin/firefox-esr", "firefox-esr", prepareFirefox};

// A browser's helper processes may still write into its profile for a moment after the browser
// itself has gone: the tree is removed once they are done, tried again for up to 5 s.
void removeTree(const fs::path& root) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        fs::remove_all(root, ec);
        if (!ec && !fs::exists(root, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "could not remove " << root;
}

class ExtensionInBrowser : public ::testing::TestWithParam<BrowserCase> {
protected:
    void SetUp() override {
        if (!fs::exists(GetParam().binary)) GTEST_SKIP() << GetParam().binary << " is not installed";
        // Each test its own folder: a previous test's helpers cannot write into this one.
        static int tests = 0;
        root = fs::temp_directory_path() /
               ("fl-ext-realapps-" + std::to_string(::getpid()) + "-" + std::to_string(++tests));
        removeTree(root);
        for (const char* d : {"home", "run", "data"}) fs::create_directories(root / d);
        fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
        agent = std::make_unique<Agent>((root / "run" / "ferrowline" / "submissions.sock").string());
        ASSERT_TRUE(agent->listening());
    }
    void TearDown() override {
        stopBrowser();
        agent.reset();
        removeTree(root);
    }

    void startBrowser(bool withExtension = true) {
        const BrowserCase& b = GetParam();
        const std::vector<std::string> argv = b.prepare(root / "home", page.url(), withExtension);
        const std::string home = (root / "home").string();
        const std::string runtime = (root / "run").string();
        const std::string data = (root / "data").string();
        const std::string log = (root / "browser.log").string();
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        browser = ::fork();
        if (browser == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::unsetenv("XDG_CONFIG_HOME");
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        const int registered = agent->registrations();
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] { return (window = windowOfClass(b.windowClass)).has_value(); }, 60s)) << browserLog();
        ASSERT_TRUE(user.activate(*window, 10s));
        ASSERT_TRUE(waitFor([&] { return page.focused(); }, 60s)) << "the page's field never had the focus\n" << browserLog();
        // The extension is up once its host announced the browser.
        if (withExtension) ASSERT_TRUE(waitFor([&] { return agent->registrations() > registered; }, 30s)) << browserLog();
        // Keys typed in the first moments after the browser came up can miss the page; a person
        // who sees nothing appear types again.
        bool typing = false;
        for (int attempt = 0; attempt < 5 && !typing; ++attempt) {
            user.type("x");
            typing = waitFor([&] { return page.shown() == "x"; }, 3s);
        }
        ASSERT_TRUE(typing) << "the page never showed what was typed";
        user.key(XK_BackSpace);
        ASSERT_TRUE(waitFor([&] { return page.shown().empty(); }));
    }
    void stopBrowser() {
        if (browser <= 0) return;
        ::kill(browser, SIGTERM);
        if (!waitFor([&] { return ::waitpid(browser, nullptr, WNOHANG) == browser; }, 15s)) {
            ::kill(browser, SIGKILL);
            ::waitpid(browser, nullptr, 0);
        }
        browser = -1;
        page.newPage();
    }
    // From the key press to the page's server, for `count` clean Enters; each arrives once.
    std::vector<double> cleanEnterTimes(int count) {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const std::size_t before = page.sentTexts().size();
            typeText("hi");
            const auto pressed = Clock::now();
            user.key(XK_Return);
            if (!waitFor([&] { return page.sentTexts().size() == before + 1; }, 10s)) {
                ADD_FAILURE() << "Enter " << i << " did not arrive";
                break;
            }
            times.push_back(std::chrono::duration<double, std::milli>(page.sent().back().second - pressed).count());
            if (!waitFor([&] { return page.shown().empty(); })) ADD_FAILURE() << "the field was not emptied";
        }
        return times;
    }
    std::string browserLog() {
        std::ifstream in(root / "browser.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string status() {
        std::ifstream in(root / "data" / "Ferrowline" / "extension_status.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Types into the focused field and waits until the page shows it.
    void typeText(const std::string& text) {
        user.type(text);
        ASSERT_TRUE(waitFor([&] { return page.shown() == text; })) << "the page shows \"" << page.shown() << "\"";
    }

    fs::path root;
    PageServer page;
    std::unique_ptr<Agent> agent;
    desktop_test::User user;
    pid_t browser = -1;
};

TEST_P(ExtensionInBrowser, CleanTextGoesOnceASecretIsReplacedInThePageAndASilentAgentReleasesWithinTheDeadline) {
    startBrowser();
    EXPECT_EQ(status(), "{\"installed\": true, \"connected\": true}\n");

    // The page's own Enter and Send, fired by its script, are not the user's: they reach the
    // page's handlers unheld, and nothing of them was asked.
    ASSERT_TRUE(waitFor([&] { return page.probe().is_object() && page.pageMadeSends() == 400; })) << page.pageMadeSends();
    EXPECT_EQ(page.probe()["guard"], "undefined") << "our page guard is not in the page's world";
    EXPECT_TRUE(agent->texts().empty());
    const std::size_t pageSends = 0;

    // Clean text: the agent is asked, the page sends it once.
    typeText("hello there");
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return page.sentTexts().size() == pageSends + 1; })) << browserLog();
    EXPECT_EQ(page.sentTexts().back(), "hello there");
    EXPECT_EQ(agent->texts(), std::vector<std::string>{"hello there"});

    // A secret: held while the prompt is open (past the 2.5 s deadline), then replaced in the
    // field and not sent.
    typeText("token secretvalue");
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return page.shown() == "token [REDACTED]"; }, 20s)) << page.shown();
    EXPECT_EQ(page.sentTexts().size(), pageSends + 1) << "the secret was sent";
    // The page told the agent, on the scan's own connection, that its field holds the replacement.
    ASSERT_TRUE(waitFor([&] { return agent->outcomeOf("token secretvalue").has_value(); }, 10s)) << browserLog();
    EXPECT_EQ(agent->outcomeOf("token secretvalue"), std::optional<std::string>("verified"));

    // The reviewed text goes out with the next Enter.
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return page.sentTexts().size() == pageSends + 2; }));
    EXPECT_EQ(page.sentTexts().back(), "token [REDACTED]");

    // An agent that does not answer: the page gets the Enter once, at the deadline.
    typeText("a slow one");
    const auto pressed = Clock::now();
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([&] { return page.sentTexts().size() == pageSends + 3; }, 10s));
    const auto delay = page.sent().back().second - pressed;
    EXPECT_EQ(page.sentTexts().back(), "a slow one");
    EXPECT_GE(delay, 2000ms);
    EXPECT_LE(delay, 6000ms);
    std::this_thread::sleep_for(1s);  // a second release would have come by now
    EXPECT_EQ(page.sentTexts().size(), pageSends + 3);
    EXPECT_EQ(agent->texts(), (std::vector<std::string>{"hello there", "token secretvalue", "token [REDACTED]", "a slow one"}));

    // The page's Send button, clicked: clean text goes once; a secret stays in the field, replaced.
    const auto [x, y] = page.sendButton();
    ASSERT_GE(x, 0);
    typeText("hello by click");
    user.click(x, y);
    ASSERT_TRUE(waitFor([&] { return page.sentTexts().size() == pageSends + 4; })) << "the click was not let through";
    EXPECT_EQ(page.sentTexts().back(), "clicked:hello by click");
    ASSERT_TRUE(waitFor([&] { return page.focused(); }));
    typeText("click token secretvalue");
    user.click(x, y);
    ASSERT_TRUE(waitFor([&] { return page.shown() == "click token [REDACTED]"; }, 20s)) << page.shown();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(page.sentTexts().size(), pageSends + 4) << "the secret was sent by the click";
    EXPECT_EQ(agent->texts().back(), "click token secretvalue");
    ASSERT_TRUE(waitFor([&] { return agent->outcomeOf("click token secretvalue").has_value(); }, 10s)) << browserLog();
    EXPECT_EQ(agent->outcomeOf("click token secretvalue"), std::optional<std::string>("verified"));
    std::printf("%s: a silent agent: the Enter reached the page after %.0f ms\n", GetParam().name.c_str(),
                std::chrono::duration<double, std::milli>(delay).count());
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// What the extension adds to a clean Enter, the agent answering at once: printed, not asserted
// (the machine is shared; compare the two figures of one run).
TEST_P(ExtensionInBrowser, TheDelayACleanEnterGetsWithAndWithoutTheExtension) {
    constexpr int COUNT = 40;
    startBrowser(false);
    const auto without = cleanEnterTimes(COUNT);
    stopBrowser();
    startBrowser(true);
    const auto with = cleanEnterTimes(COUNT);
    ASSERT_EQ(without.size(), static_cast<std::size_t>(COUNT));
    ASSERT_EQ(with.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(agent->texts().size(), static_cast<std::size_t>(COUNT)) << "each Enter with the extension was asked once";
    std::printf("%s: clean Enter to the page's server, %d each: without the extension p50 %.1f ms p99 %.1f ms; "
                "with it p50 %.1f ms p99 %.1f ms\n",
                GetParam().name.c_str(), COUNT, percentile(without, 0.5), percentile(without, 0.99), percentile(with, 0.5), percentile(with, 0.99));
}

INSTANTIATE_TEST_SUITE_P(Browsers, ExtensionInBrowser, ::testing::Values(CHROMIUM, FIREFOX),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fl
