#include <gtest/gtest.h>

#include "desktop_world.h"

#include "headless_browser.h"
#include "linux/x11_connection.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cctype>
#include <fstream>
#include <signal.h>
#include <sstream>

namespace fl::e2e {

namespace fs = std::filesystem;
using shell_test::run;

// ---- the server -----------------------------------------------------------------------------

ServerUnderTest::ServerUnderTest(fs::path root, std::string user, std::string password)
    : user(std::move(user)), password(std::move(password)), root_(std::move(root)) {}

ServerUnderTest::~ServerUnderTest() { stop(); }

bool ServerUnderTest::start(std::string& why) {
    const auto url = shell_test::startServerWithAccount(FL_SERVER, root_, user, password, process_, why);
    if (url) url_ = *url;
    return url.has_value();
}

void ServerUnderTest::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    if (!process_->wait(10s)) process_->signal(SIGKILL);
    (void)process_->wait(5s);
    process_.reset();
}

bool ServerUnderTest::restart(std::string& why) {
    stop();
    const std::string address = url_.substr(url_.find("//") + 2);
    // The earlier run's log stays for the failure message; this one writes beside it.
    process_ = std::make_unique<Child>(
        std::vector<std::string>{FL_SERVER, "--data-dir", (root_ / "server").string(), "--listen", address},
        std::map<std::string, std::string>{}, root_ / "server-restarted.log");
    if (!waitFor([&] { return process_->output().find("listening on ") != std::string::npos; })) {
        why = "the server did not come back: " + process_->output();
        return false;
    }
    return true;
}

nlohmann::json ServerUnderTest::list(const std::string& what) const {
    const auto [status, output] = run({FL_SERVER, "--data-dir", (root_ / "server").string(), what, "list", "--json"});
    const auto parsed = nlohmann::json::parse(output, nullptr, false);
    if (status != 0 || parsed.is_discarded()) {
        ADD_FAILURE() << what << " list: " << output;
        return nlohmann::json::array();
    }
    return parsed;
}

bool ServerUnderTest::import(const nlohmann::json& sections, std::string& why) const {
    const fs::path file = root_ / "import.json";
    std::ofstream(file) << sections.dump(2);
    const auto [status, output] =
        run({FL_SERVER, "--data-dir", (root_ / "server").string(), "config", "import", file.string()});
    if (status != 0) why = output;
    return status == 0;
}

// ---- the world ------------------------------------------------------------------------------

void installDefaultBrowser(const fs::path& root) {
    // The program opens pages with the real xdg-open, which asks the desktop's defaults: no recorder
    // of xdg-open itself in PATH here.
    fs::remove(root / "bin" / "xdg-open");
    const fs::path browser = root / "bin" / "fl-test-browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root / "opened.txt").string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "fl-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fl-test-browser.desktop\n"
           "x-scheme-handler/https=fl-test-browser.desktop\ntext/html=fl-test-browser.desktop\n";
}

std::string signInOnPage(const std::string& page, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment) {
    try {
        fl::test::HeadlessBrowser browser(FL_CHROMIUM);
        browser.open(page);
        if (!browser.waitFor("document.activeElement && document.activeElement.id === 'username'"))
            return "the sign-in page has no user name field focused: " +
                   browser.eval("document.body ? document.body.innerText : ''").dump();
        browser.type(user);
        browser.press("Tab");
        browser.type(password);
        browser.press("Enter");
        // The completion page hands the link on; headless Chromium opens no other program itself, so
        // the link goes where a browser's external-protocol handler sends it: xdg-open.
        const auto link = browser.nextExternalNavigation(std::chrono::seconds(30));
        if (!link)
            return "the page handed no link to another program: " +
                   browser.eval("document.body ? document.body.innerText : ''").dump();
        if (!link->starts_with("ferrowline://auth?")) return "the page handed over " + *link;
        const auto [opener, openerOutput] = run({"/usr/bin/xdg-open", *link}, environment);
        if (opener != 0) return "xdg-open failed (" + std::to_string(opener) + "): " + openerOutput;
    } catch (const std::runtime_error& e) {
        return std::string("the browser failed: ") + e.what();
    }
    return {};
}

namespace {

fs::path testCacheFolder(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string folder =
        !name.empty() || !info ? name : std::string(info->test_suite_name()) + "." + info->name();
    return fs::path(FL_TEST_CACHE) / (folder.empty() ? "world" : folder);
}

}  // namespace

DesktopWorld::DesktopWorld(const std::string& name) : DesktopWorld(name, testCacheFolder(name)) {}

DesktopWorld::DesktopWorld(const std::string&, fs::path root) : root_(std::move(root)) {
    shell_test::prepareAgentFolders(root_);
    installDefaultBrowser(root_);
    server_ = std::make_unique<ServerUnderTest>(root_, "employee", "Ferrowline-E2E-Desktop-1");
}

DesktopWorld::~DesktopWorld() {
    if (agent_ && agent_->running()) {
        for (pid_t e : engines()) enginesSeen_.push_back(e);
        agent_->signal(SIGTERM);
        if (!agent_->wait(15s)) agent_->signal(SIGKILL);
        (void)agent_->wait(5s);
    }
    // A test that failed half-way must not leave an engine behind for the next one.
    for (pid_t e : enginesSeen_) {
        if (alive(e)) ::kill(e, SIGCONT), ::kill(e, SIGKILL);
    }
    agent_.reset();
    server_.reset();
}

std::map<std::string, std::string> DesktopWorld::environment() const {
    return shell_test::agentEnvironment(root_, "");
}

std::string DesktopWorld::startSignedIn(const nlohmann::json& sections) {
    std::string why;
    if (!server_->start(why)) return why;
    // The organisation's own rule for a key the engine does not know; the monitored apps stay the
    // server's defaults (the fixture apps among them).
    nlohmann::json imported = {
        {"secretRules",
         {{{"id", "0190A2B4-0000-7000-8000-000000000001"}, {"displayName", "API_KEY"}, {"regex", "AKIA[0-9A-Z]{16}"}}}}};
    imported.update(sections);
    if (!server_->import(imported, why)) return "cannot import the configuration: " + why;

    agent_ = std::make_unique<Child>(std::vector<std::string>{FL_AGENT, "--server", server_->url()}, environment(),
                                     root_ / "agent.log");
    // The user presses the main window's sign-in button; the program opens the server's page in the
    // default browser.
    if (!waitFor([] { return shell_test::mappedWindowNamed("Ferrowline").has_value(); }, 30s))
        return "the main window did not appear:\n" + console();
    const std::string loginPage = server_->url() + "/api/auth/login";
    const fs::path opened = root_ / "opened.txt";
    std::string page;
    // A click that lands before the window takes input opens nothing: the user clicks again.
    for (int attempt = 0; attempt < 3 && page.empty(); ++attempt) {
        if (!waitFor([] { return pressProgramButton(SIGN_IN_BUTTON); }, 20s))
            return "no sign-in button on the main window:\n" + console();
        waitFor([&] { return shell_test::readFile(opened).find(loginPage) != std::string::npos; }, 10s);
        std::istringstream lines(shell_test::readFile(opened));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(loginPage)) page = line;
    }
    if (page.empty()) return "the sign-in page was not opened (opened: " + shell_test::readFile(opened) + ")\n" + console();
    // The user signs in on that page as a person does.
    if (const auto failed = signInOnPage(page, server_->user, server_->password, environment()); !failed.empty())
        return failed + "\n" + console();
    if (!waitConsole("Fully Operational with verified security policies.", {}, 60s))
        return "protection did not start:\n" + console();
    if (console().find("[DeepLink] Ignored a sign-in link") != std::string::npos)
        return "the link came back without the page's state:\n" + console();
    for (pid_t e : engines()) enginesSeen_.push_back(e);
    return {};
}

std::string DesktopWorld::console() const { return agent_ ? agent_->output() : std::string(); }

bool DesktopWorld::waitConsole(const std::string& needle, ConsoleMark from, std::chrono::milliseconds limit) const {
    return waitFor([&] { return console().find(needle, from.offset) != std::string::npos; }, limit);
}

std::size_t DesktopWorld::consoleCount(const std::string& needle, ConsoleMark from) const {
    const std::string text = console();
    std::size_t n = 0;
    for (auto at = text.find(needle, from.offset); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<pid_t> DesktopWorld::engines() const {
    std::vector<pid_t> out;
    if (!agent_) return out;
    for (pid_t pid : shell_test::processesOf(FL_ENGINE)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == agent_->pid() && state != 'Z') out.push_back(pid);
    }
    const_cast<DesktopWorld*>(this)->enginesSeen_.insert(enginesSeen_.end(), out.begin(), out.end());
    return out;
}

std::optional<int> DesktopWorld::terminateAgent() {
    for (pid_t e : engines()) enginesSeen_.push_back(e);
    agent_->signal(SIGTERM);
    return agent_->wait(20s);
}

bool DesktopWorld::bringForward(desktop_test::FixtureApp& app, const std::string& agentName) {
    return bringForward(app.window(), agentName);
}

bool DesktopWorld::bringForward(unsigned long window, const std::string& agentName) {
    desktop_test::User user;
    if (!user.activate(window)) return false;
    // The app may have come forward by itself when it started: the latest switch counts.
    const std::string switched = "Active app set to ";
    if (!waitFor([&] {
            const std::string text = console();
            const auto at = text.rfind(switched);
            return at != std::string::npos && text.compare(at + switched.size(), agentName.size(), agentName) == 0;
        }))
        return false;
    return waitFor([&] { return returnGrabbed(window); }, 10s);
}

// ---- input and X facts ----------------------------------------------------------------------

void typeAsPerson(desktop_test::User& user, const std::string& text) {
    static const std::string shifted = "~!@#$%^&*()_+{}|:\"<>?";
    static const std::string plain = "`1234567890-=[]\\;',./";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isupper(u)) {
            user.key(static_cast<unsigned long>(std::tolower(u)), {XK_Shift_L});
        } else if (const auto at = shifted.find(c); at != std::string::npos) {
            user.key(static_cast<unsigned long>(static_cast<unsigned char>(plain[at])), {XK_Shift_L});
        } else if (c == ' ') {
            user.key(XK_space);
        } else {
            user.key(static_cast<unsigned long>(u));
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> lineTime(const std::string& line) {
    char* end = nullptr;
    const long long us = std::strtoll(line.c_str(), &end, 10);
    if (end == line.c_str()) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
}

namespace {

// A grab of our own of `keycode` under `modifiers` on `window`: refused (BadAccess) when another
// client holds a conflicting passive grab there.
bool grabRefused(unsigned keysym, unsigned modifiers, bool onRoot, unsigned long window) {
    auto x = linux_port::XConnection::open();
    if (!x) return false;
    Display* d = x->display();
    const Window target = onRoot ? x->root() : window;
    const int code = XKeysymToKeycode(d, keysym);
    const int error =
        x->trapErrors([&] { XGrabKey(d, code, modifiers, target, False, GrabModeAsync, GrabModeAsync); });
    if (error == 0) {
        x->trapErrors([&] { XUngrabKey(d, code, modifiers, target); });
        return false;
    }
    return error == BadAccess;
}

}  // namespace

bool returnGrabbed(unsigned long window) { return grabRefused(XK_Return, AnyModifier, false, window); }

bool shortcutGrabbed() { return grabRefused(XK_g, ControlMask | Mod1Mask | Mod4Mask, true, 0); }

bool killClientOf(unsigned long window) {
    auto x = linux_port::XConnection::open();
    return x && x->trapErrors([&] { XKillClient(x->display(), window); }) == 0;
}

std::optional<unsigned long> promptWindow() { return shell_test::mappedWindowNamed("Ferrowline Prompt"); }

bool closePrompt(desktop_test::User& user) {
    (void)user;
    if (!promptWindow()) return false;
    // By its name, wherever it shows: the prompt's layout depends on the choices it offers.
    if (!waitFor([] { return pressPromptButton("Close"); }, 10s)) return false;
    return waitFor([] { return !promptWindow().has_value(); });
}

std::unique_ptr<desktop_test::FixtureApp> startPosingAs(const fs::path& root, const std::string& binary,
                                                        const std::string& windowClass) {
    const fs::path folder = root / "posing";
    fs::create_directories(folder);
    const std::string real = desktop_test::binDir() + "/" + binary;
    std::ofstream(folder / binary) << "#!/bin/sh\nexec '" << real << "' --class='" << windowClass << "' \"$@\"\n";
    fs::permissions(folder / binary, fs::perms::owner_all);
    const std::string previous = desktop_test::binDir();
    setenv("FL_BIN_DIR", folder.c_str(), 1);
    auto app = std::make_unique<desktop_test::FixtureApp>(binary);
    setenv("FL_BIN_DIR", previous.c_str(), 1);
    return app;
}

namespace {

// Depth-first: the first push button named `name` under `node`, with a reference the caller drops.
AtspiAccessible* findButton(AtspiAccessible* node, const std::string& name, int depth) {
    if (!node || depth > 30) return nullptr;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    if (role == ATSPI_ROLE_PUSH_BUTTON) {
        gchar* label = atspi_accessible_get_name(node, nullptr);
        const bool match = label && name == label;
        g_free(label);
        if (match) return static_cast<AtspiAccessible*>(g_object_ref(node));
    }
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible* found = findButton(child, name, depth + 1);
        if (child) g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

}  // namespace

bool pressPromptButton(const std::string& name) { return pressProgramButton(name); }

bool pressProgramButton(const std::string& name) {
    static const bool ready = atspi_init() >= 0;
    if (!ready) return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* button = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !button; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(0)) {
            g_object_unref(app);
            continue;
        }
        gchar* appName = atspi_accessible_get_name(app, nullptr);
        const bool ours = appName && std::string(appName).find("errowline") != std::string::npos &&
                          std::string(appName).find("Chat") == std::string::npos;
        g_free(appName);
        if (ours) button = findButton(app, name, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!button) return false;
    // Clicked where it is on the screen, as the user would.
    bool clicked = false;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(button)) {
        AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
        if (box && box->width > 0 && box->height > 0) {
            desktop_test::User user;
            user.click(box->x + box->width / 2.0, box->y + box->height / 2.0);
            clicked = true;
        }
        if (box) g_free(box);
        g_object_unref(component);
    }
    g_object_unref(button);
    return clicked;
}

bool resizeWindow(unsigned long window, int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XResizeWindow(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(d, False);
    bool done = waitFor([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(d, window, &a) && a.width == width && a.height == height;
    });
    XCloseDisplay(d);
    return done;
}

bool clickAppButton(pid_t pid, const std::string& name, double down) {
    static const bool ready = atspi_init() >= 0;
    if (!ready) return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* button = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !button; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) button = findButton(app, name, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!button) return false;
    bool clicked = false;
    if (AtspiComponent* component = atspi_accessible_get_component_iface(button)) {
        AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
        if (box && box->width > 0 && box->height > 0) {
            desktop_test::User user;
            user.click(box->x + box->width / 2.0, box->y + box->height * down);
            clicked = true;
        }
        if (box) g_free(box);
        g_object_unref(component);
    }
    g_object_unref(button);
    return clicked;
}

std::string trayToolTip(const std::string& item) {
    std::string title;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return title;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply) {
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        // (icon name, icon pixmaps, title, text)
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
            GVariant* field = g_variant_get_child_value(boxed, 2);
            title = g_variant_get_string(field, nullptr);
            g_variant_unref(field);
        }
        if (boxed) g_variant_unref(boxed);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return title;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace fl::e2e
