/*
 * Helpers that drive the desktop agent and its server as real processes. Child starts a
 * long-running program with its output in a file, and run executes a command to its end; both use
 * the current environment merged with extra entries. Other helpers build a private folder world
 * per test, in which a recording xdg-open stands in as the browser, start the server with one
 * account, and sign in through curl as a browser would. TrayWatcher serves its own
 * StatusNotifierWatcher on a GLib loop in a background thread and records registrations under a
 * mutex, while menuLabels and click use the caller's thread to read and press an item's menu
 * entries. The X11 helpers open a new display connection on each call.
 */
#include "shell_harness.h"

#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fl::shell_test {

namespace fs = std::filesystem;

// The condition is checked before the deadline, so one that already holds returns true at once.
// After that it is polled every 20 ms, and it gets one more check after the last sleep.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// A file that cannot be opened reads as an empty string, so polling a child's output before its
// file exists sees "".
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Current environment entries without an '=' are dropped, and `extra` overrides entries of the
// same name. The map sorts the result by name and keeps one value per name.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `strings`, so they hold only while that vector lives unchanged. The
// trailing nullptr ends the list, as execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A normal exit gives its code; a death by signal gives 128 plus the signal number, so SIGKILL (9)
// gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// argv and the environment are built before fork, so that the child only opens, dup2s and calls
// execve. execve does not search PATH, so argv[0] must be a path. If exec fails the child exits
// with 127. If fork fails, pid_ stays negative and running() is false.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
             const fs::path& output)
    : output_(output) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_ = fork();
    if (pid_ == 0) {
        // Standard output and error both go to one truncated file, created with mode 0600, and
        // stdin reads /dev/null.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
}

// A child still running is killed and reaped within 5 s, so the test does not leave it behind.
Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        (void)wait(5s);
    }
}

// Reaps without blocking and caches the decoded status the first time the child has ended. After
// that the cached value answers, because a reaped pid cannot be waited on again.
bool Child::running() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode(status);
    return !status_;
}

// Polls running() until the limit. The result is the cached status, or nullopt while the child
// still runs.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    waitFor([this] { return !running(); }, limit);
    return status_;
}

void Child::signal(int sig) {
    // Only a child that has not been reaped is signalled, so a pid that has been reused is not
    // hit.
    if (running()) ::kill(pid_, sig);
}

namespace {

// The value of the attribute `name` of the first tag that holds `marker`, HTML entities decoded.
std::string attributeNear(const std::string& page, const std::string& marker, const std::string& name) {
    // The tag is taken from the nearest '<' before the marker to the next '>' after it, so the
    // marker must sit inside the tag. For example, `<input name="csrf" value="a&amp;b">` with name
    // "value" gives "a&b". It gives "" when the marker, the tag or the attribute is missing.
    const auto at = page.find(marker);
    if (at == std::string::npos) return "";
    const auto tagStart = page.rfind('<', at);
    const auto tagEnd = page.find('>', at);
    if (tagStart == std::string::npos || tagEnd == std::string::npos) return "";
    const std::string tag = page.substr(tagStart, tagEnd - tagStart);
    const auto attr = tag.find(name + "=\"");
    if (attr == std::string::npos) return "";
    const auto from = attr + name.size() + 2;
    std::string value = tag.substr(from, tag.find('"', from) - from);
    for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
             {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
        for (std::size_t p; (p = value.find(entity)) != std::string::npos;) value.replace(p, entity.size(), ch);
    }
    return value;
}

}  // namespace

void installedModel(const std::filesystem::path& dataHome) {
    const auto models = dataHome / "Ferrowline" / "Models";
    std::filesystem::create_directories(models);
    // The agent reads this file as an installed model, so starting it needs no model store.
    std::ofstream(models / "model_info.json") << R"({"version": "1.0", "channel": "stable"})";
}

void prepareAgentFolders(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // The folder is emptied first, so no file from an earlier run stays.
    fs::remove_all(root);
    for (const char* d : {"server", "config", "data", "etc", "bin", "engine", "no-models"}) fs::create_directories(root / d);
    fs::permissions(root / "engine", fs::perms::owner_all);
    installedModel(root / "data");
    // The browser: a recorder of what it was asked to open.
    const fs::path recorder = root / "bin" / "xdg-open";
    // Each call appends its first argument as one line to opened.txt, which openedSignInState
    // reads.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root / "opened.txt").string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    // No session left over from an earlier test in the shared keyring.
    for (const char* account : {"FerrowToken", "FerrowRefreshToken"})
        (void)run({"/usr/bin/secret-tool", "clear", "account", account});
}

std::map<std::string, std::string> agentEnvironment(const std::filesystem::path& root, const std::string& alertAnswers) {
    const char* path = std::getenv("PATH");
    // The recorder in root/bin comes first in PATH, so it is found before any real xdg-open. When
    // PATH is unset, /usr/bin:/bin is used after it.
    return {{"PATH", (root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"FERROWLINE_SYSTEM_CONFIG", (root / "etc" / "config.json").string()},
            {"FERROWLINE_ALERT_LOG", (root / "alerts.jsonl").string()},
            {"FERROWLINE_ALERT_ANSWERS", alertAnswers},
            {"FERROWLINE_MODELS_DIR", (root / "no-models").string()},
            {"FERROW_ENGINE_CACHE_DIR", (root / "engine").string()}};
}

std::optional<std::string> startServerWithAccount(const std::string& server, const std::filesystem::path& root,
                                                  const std::string& user, const std::string& password,
                                                  std::unique_ptr<Child>& process, std::string& why) {
    const std::string data = (root / "server").string();
    // The password goes in on stdin, followed by a newline, to match --password-stdin.
    const auto [added, addOutput] = run({server, "--data-dir", data, "user", "add", user, "--password-stdin"}, {},
                                        password + "\n");
    if (added != 0) {
        why = "cannot add the account: " + addOutput;
        return std::nullopt;
    }
    // Port 0 lets the system choose a free port; the real address is then read from the log. On
    // failure `process` stays set, so the caller still owns the child and its destructor kills it.
    process = std::make_unique<Child>(std::vector<std::string>{server, "--data-dir", data, "--listen", "127.0.0.1:0"},
                                      std::map<std::string, std::string>{}, root / "server.log");
    if (!waitFor([&] { return process->output().find("listening on ") != std::string::npos; })) {
        why = "the server did not come up: " + process->output();
        return std::nullopt;
    }
    const std::string log = process->output();
    // 13 is the length of "listening on ". The address is the rest of that line, or the rest of
    // the log when no newline has been written yet.
    const auto at = log.find("listening on ") + 13;
    return log.substr(at, log.find('\n', at) - at);
}

std::string openedSignInState(const std::filesystem::path& root, const std::string& serverUrl) {
    const std::string prefix = serverUrl + "/api/auth/login?state=";
    std::string state;
    // opened.txt is reread on each poll, and the last matching line wins, so the newest sign-in is
    // the one returned. The result is empty when none appears within the default 15 s.
    waitFor([&] {
        std::istringstream lines(readFile(root / "opened.txt"));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(prefix)) state = line.substr(prefix.size());
        return !state.empty();
    });
    return state;
}

std::string signInAsBrowser(const std::string& serverUrl, const std::string& username, const std::string& password,
                            const std::string& state, const std::filesystem::path& jar) {
    const std::string page = serverUrl + "/api/auth/login";
    const std::string form =
        run({"/usr/bin/curl", "-s", "-c", jar.string(), "-b", jar.string(), page + (state.empty() ? "" : "?state=" + state)})
            .second;
    const std::string csrf = attributeNear(form, "name=\"csrf\"", "value");
    // With no form token found, the page itself is returned so that the caller can show what the
    // server answered.
    if (csrf.empty()) return form;
    // -L follows the redirect after the post, so the page read is the one the server lands on.
    std::vector<std::string> post{"/usr/bin/curl", "-s", "-L", "-c", jar.string(), "-b", jar.string(),
                                  "--data-urlencode", "username=" + username, "--data-urlencode", "password=" + password,
                                  "--data-urlencode", "csrf=" + csrf};
    if (!state.empty()) {
        post.push_back("--data-urlencode");
        post.push_back("state=" + state);
    }
    post.push_back(page);
    const std::string complete = run(post).second;
    const std::string link = attributeNear(complete, "id=\"open-agent\"", "href");
    return link.empty() ? complete : link;
}

// Standard error is not captured; it goes wherever the caller's standard error goes. If a pipe
// cannot be made the result is {-1, ""}.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
                                const std::string& input) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return {-1, ""};
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(extraEnv);
    auto argp = pointers(args);
    auto envp = pointers(env);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the child end-of-file on stdin after the input.
    close(in[1]);
    std::string text;
    char buffer[4096];
    // Reads until end-of-file, that is, until every holder of the write end has closed it, and
    // only then reaps the child.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {decode(status), text};
}

std::vector<pid_t> processesOf(const fs::path& path) {
    std::vector<pid_t> out;
    std::error_code ec;
    // If `path` cannot be resolved, wanted is empty and no process matches. Entries that vanish or
    // cannot be read during the scan are skipped through the error codes.
    const fs::path wanted = fs::canonical(path, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code e;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", e);
        if (!e && exe == wanted) out.push_back(std::stoi(name));
    }
    return out;
}

// ---- the watcher --------------------------------------------------------------------------

struct TrayWatcher::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::mutex mutex;
    std::vector<std::string> items;
    std::atomic<bool> ready{false};
};

namespace {

// The introspection data of the served object: two methods and three read-only properties. Nothing
// in this file emits the declared signals.
const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Only item registrations are recorded, in order and with repeats kept. Host registration and any
// other method get an empty reply.
void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
    auto* st = static_cast<TrayWatcher::State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // An item may give its path instead of a bus name; then the sender is the service.
        std::string name = (service && service[0] == '/') ? std::string(sender) : std::string(service ? service : "");
        std::lock_guard lock(st->mutex);
        st->items.push_back(name);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The host is always reported as registered and the version as 0. Any other property read gets the
// current item list.
GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                     gpointer data) {
    auto* st = static_cast<TrayWatcher::State*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(st->mutex);
    for (const auto& i : st->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
}

// No set-property handler is given, so property writes are refused.
const GDBusInterfaceVTable VTABLE = {onMethod, onProperty, nullptr, {}};

// The layout is (id, properties, children). The root entry is left out. Below it, an entry counts
// when it is visible (an absent key counts as visible), has a label and is not a separator; being
// enabled is not checked. Children are walked depth-first even under a hidden entry, so labels
// come in menu order.
void collectLabels(GVariant* layout, std::vector<std::string>& out, bool root) {
    // (ia{sv}av)
    GVariant* props = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    if (!root) {
        gboolean visible = TRUE;
        const gchar* label = nullptr;
        const gchar* type = nullptr;
        g_variant_lookup(props, "visible", "b", &visible);
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "type", "&s", &type);
        if (visible && label && (!type || g_strcmp0(type, "separator") != 0)) out.emplace_back(label);
    }
    const gsize n = g_variant_n_children(children);
    for (gsize i = 0; i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        collectLabels(child, out, false);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(props);
}

// The id of the first visible entry labelled `label`, or -1.
int findEntry(GVariant* layout, const std::string& label) {
    GVariant* props = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    gint32 id = -1;
    g_variant_get_child(layout, 0, "i", &id);
    const gchar* text = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "label", "&s", &text);
    g_variant_lookup(props, "visible", "b", &visible);
    int found = (visible && text && label == text) ? id : -1;
    const gsize n = g_variant_n_children(children);
    for (gsize i = 0; i < n && found < 0; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = findEntry(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(props);
    return found;
}

}  // namespace

// The thread creates its own context and makes it the thread default before registering the
// object, so the method and property callbacks run on this thread's loop. It then asks for the
// watcher name and sets `ready`.
TrayWatcher::TrayWatcher() : state_(new State) {
    thread_ = std::thread([st = state_] {
        st->context = g_main_context_new();
        g_main_context_push_thread_default(st->context);
        st->loop = g_main_loop_new(st->context, FALSE);
        st->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        g_dbus_connection_register_object(st->connection, "/StatusNotifierWatcher", info->interfaces[0], &VTABLE, st,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            st->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (reply) g_variant_unref(reply);
        st->ready = true;
        g_main_loop_run(st->loop);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(st->context);
    });
    // The constructor returns once `ready` is set, or after 10 s either way.
    waitFor([this] { return state_->ready.load(); }, 10s);
}

TrayWatcher::~TrayWatcher() {
    if (state_->loop) {
        // The quit is run on the watcher's own context, so the loop is stopped from its own
        // thread. The thread is joined before anything it uses is released.
        g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, state_->loop);
    }
    if (thread_.joinable()) thread_.join();
    if (state_->connection) g_object_unref(state_->connection);
    if (state_->loop) g_main_loop_unref(state_->loop);
    if (state_->context) g_main_context_unref(state_->context);
    delete state_;
}

// A copy taken under the lock, so the caller can keep it while new registrations arrive.
std::vector<std::string> TrayWatcher::items() {
    std::lock_guard lock(state_->mutex);
    return state_->items;
}

// Uses its own session bus connection on the calling thread. It reads the item's Menu property to
// get the menu's object path, then calls GetLayout from parent 0 with depth -1 and an empty
// property list to ask for the whole tree. The reply is (revision, layout), so child 1 is the root
// entry. A failure at any step gives an empty list.
std::vector<std::string> TrayWatcher::menuLabels(const std::string& item) {
    std::vector<std::string> out;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return out;
    GVariant* menu = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem",
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (menu) {
        GVariant* boxed = nullptr;
        g_variant_get(menu, "(v)", &boxed);
        const gchar* path = g_variant_get_string(boxed, nullptr);
        const gchar* noProperties[] = {nullptr};
        GVariant* layout = g_dbus_connection_call_sync(
            bus, item.c_str(), path, "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, noProperties), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (layout) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            collectLabels(root, out, true);
            g_variant_unref(root);
            g_variant_unref(layout);
        }
        g_variant_unref(boxed);
        g_variant_unref(menu);
    }
    g_object_unref(bus);
    return out;
}

// Finds the entry as menuLabels does, then sends it a "clicked" Event with int32 0 as data and
// timestamp 0. The result is true only when the Event call got a reply. When the label is not
// found, no event is sent.
bool TrayWatcher::click(const std::string& item, const std::string& label) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool clicked = false;
    GVariant* menu = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem",
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (menu) {
        GVariant* boxed = nullptr;
        g_variant_get(menu, "(v)", &boxed);
        const gchar* path = g_variant_get_string(boxed, nullptr);
        const gchar* noProperties[] = {nullptr};
        GVariant* layout = g_dbus_connection_call_sync(
            bus, item.c_str(), path, "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, noProperties), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (layout) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            const int id = findEntry(root, label);
            g_variant_unref(root);
            g_variant_unref(layout);
            if (id >= 0) {
                GVariant* done = g_dbus_connection_call_sync(
                    bus, item.c_str(), path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
                clicked = done != nullptr;
                if (done) g_variant_unref(done);
            }
        }
        g_variant_unref(boxed);
        g_variant_unref(menu);
    }
    g_object_unref(bus);
    return clicked;
}

// ---- X11 ------------------------------------------------------------------------------------

unsigned long activeWindow() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    unsigned long window = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1) {
        window = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return window;
}

namespace {

// Depth-first from `w`, at any depth. A window matches when its WM_NAME equals `title` and it is
// viewable. A window with the title that is not viewable still has its children searched. Titles
// set only through other properties are not seen by XFetchName.
std::optional<unsigned long> findMapped(Display* d, Window w, const std::string& title) {
    XWindowAttributes attributes;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match && XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) return w;
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    std::optional<unsigned long> found;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = findMapped(d, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

// Opens a new display and gives nullopt when none can be opened.
std::optional<unsigned long> mappedWindowNamed(const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    auto found = findMapped(d, DefaultRootWindow(d), title);
    XCloseDisplay(d);
    return found;
}

}  // namespace fl::shell_test
