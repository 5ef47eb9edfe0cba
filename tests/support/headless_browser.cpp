/*
 * Starts a headless Chromium in a process group of its own and drives it with DevTools protocol
 * messages over two pipes, each message a JSON object ended by a NUL byte. Every command goes
 * through callIn, which numbers it, writes it, then reads until the reply with that number
 * arrives, passing every other message to handleEvent, so events are only seen while some command
 * waits. Most calls use the page session attached in the constructor; differingPixels opens a
 * second scratch tab on first use. The destructor kills the whole group, then removes the
 * temporary profile folder.
 */
#include "headless_browser.h"

#include "runtime/bytes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace fl::test {
namespace {

using nlohmann::json;

// Collects violations in the page itself; DevTools scripts are not subject to the page's policy.
constexpr const char* CSP_PROBE =
    "window.__cspViolations = [];"
    "document.addEventListener('securitypolicyviolation', function (e) {"
    "  window.__cspViolations.push(e.violatedDirective + ': ' + e.blockedURI); });";

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& chromium, int width, int height) {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and the path
    // is read back from it.
    char dir[] = "/tmp/fl-chromium-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    profile_ = dir;
    int commands[2];
    int replies[2];
    // Both pipes are close-on-exec; the dup2 copies on 3 and 4 in the spawned process lack that
    // flag, so only those survive exec.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser reads commands on fd 3 and writes replies on fd 4.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{chromium,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--hide-scrollbars",
                                  "--force-device-scale-factor=1",
                                  "--font-render-hinting=none",
                                  "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                  "--user-data-dir=" + profile_.string(),
                                  "--remote-debugging-pipe",
                                  "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the fonts named in the tests' font configuration, so pages render alike everywhere.
    std::vector<std::string> envStorage;
    // Drops any inherited FONTCONFIG_FILE so the entry appended below is the only one the browser
    // sees.
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).starts_with("FONTCONFIG_FILE=")) continue;
        envStorage.emplace_back(*e);
    }
    envStorage.push_back(std::string("FONTCONFIG_FILE=") + FL_PAGE_FONTS);
    std::vector<char*> env;
    for (auto& e : envStorage) env.push_back(e.data());
    env.push_back(nullptr);
    // Chromium's helper processes (zygote, renderers, network service) write into the profile until
    // they are gone too: the browser gets a process group of its own, ended as a whole.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the browser's pid its group id, which kill(-pid_, ...) in the destructor
    // relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = ::posix_spawn(&pid_, chromium.c_str(), &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(replies[1]);
    // The child's pipe ends are closed first, so once the browser exits reads return 0 and writes
    // fail, which callIn reports as "chromium went away".
    toBrowser_ = commands[1];
    fromBrowser_ = replies[0];
    // posix_spawn returns an error number instead of setting errno; any nonzero value aborts
    // construction.
    if (rc != 0) throw std::runtime_error("cannot start chromium");

    // Created and attached with browser-level calls (no session id); flatten makes the new
    // session's messages travel on this same pipe, tagged with its sessionId.
    const auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    session_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false)["sessionId"];
    call("Page.enable");
    call("Runtime.enable");
    // Registered for every new document, so each navigation or reload starts with an empty
    // violation list.
    call("Page.addScriptToEvaluateOnNewDocument", {{"source", CSP_PROBE}});
    // Fixes the viewport at scale 1, so a screenshot is width×height pixels, e.g. 800×600 by
    // default.
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        // The negative pid reaches the whole group; waitpid reaps the browser, then signal 0 only
        // tests whether members remain, for at most 100 rounds of 50 ms, about 5 seconds.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The orphaned helpers are reaped by whoever adopts them: wait until the group is empty.
        for (int attempt = 0; attempt < 100 && ::kill(-pid_, 0) == 0; ++attempt) {
            ::kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ::close(toBrowser_);
    ::close(fromBrowser_);
    // A helper that left the group may still be closing files: retry briefly, never fail on cleanup.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Errors go into ec instead of being thrown; at most 50 tries 100 ms apart, about 5
        // seconds.
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

json HeadlessBrowser::call(const std::string& method, json params, bool page) {
    return callIn(page ? session_ : std::string(), method, std::move(params));
}

json HeadlessBrowser::callIn(const std::string& session, const std::string& method, json params) {
    // Ids rise from 1 per instance, so each reply can be matched to its command even with events
    // in between.
    const int id = nextId_++;
    json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    // write may take only part of the text, so sending resumes from the count written until every
    // byte, NUL included, is out.
    for (std::size_t sent = 0; sent < text.size();) {
        const auto n = ::write(toBrowser_, text.data() + sent, text.size() - sent);
        if (n <= 0) throw std::runtime_error("chromium went away");
        sent += static_cast<std::size_t>(n);
    }
    // The 60 seconds cover the whole wait for this reply, however many unrelated messages are read
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Complete messages already buffered are consumed before reading more, so one read
        // carrying several messages is handled in order.
        const auto end = buffer_.find('\0');
        if (end != std::string::npos) {
            auto reply = json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            // A message with another id, or with none, goes to handleEvent, which ignores all but
            // navigation requests.
            if (reply.contains("id") && reply["id"] == id) {
                if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
                return reply["result"];
            }
            handleEvent(reply);
            continue;
        }
        pollfd p{fromBrowser_, POLLIN, 0};
        // The 200 ms poll timeout lets the loop recheck the deadline while the browser is silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        const auto n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("chromium went away");
        // A message split across reads stays in buffer_ until its NUL arrives.
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    throw std::runtime_error(method + ": no answer from chromium");
}

void HeadlessBrowser::handleEvent(const json& message) {
    if (message.value("method", "") == "Page.frameRequestedNavigation") {
        const auto url = message["params"].value("url", "");
        // Addresses not starting with "http" (https included) are kept in arrival order for
        // externalNavigations and nextExternalNavigation.
        if (!url.starts_with("http")) external_.push_back(url);
    }
}

void HeadlessBrowser::waitForLoad() {
    // Throws when waitFor's default 15 seconds pass first.
    if (!waitFor("document.readyState === 'complete'")) throw std::runtime_error("the page did not load");
}

void HeadlessBrowser::open(const std::string& url) {
    call("Page.navigate", {{"url", url}});
    // The navigation commits asynchronously: wait for the new document.
    waitFor("location.href === " + json(url.substr(0, url.find('#'))).dump() + " || location.href === " +
            json(url).dump());
    waitForLoad();
}

void HeadlessBrowser::reload() {
    // The marker lives on the current window; the reloaded document gets a fresh window without
    // it, so the check below turns true only once the new document exists.
    eval("window.__reloading = true");
    call("Page.reload");
    waitFor("window.__reloading !== true");
    waitForLoad();
}

void HeadlessBrowser::disableScripts() { call("Emulation.setScriptExecutionDisabled", {{"value", true}}); }

json HeadlessBrowser::eval(const std::string& expression) {
    // returnByValue serialises the result into JSON instead of a remote object reference;
    // awaitPromise makes a promise's settled value the result.
    const auto result = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // A script exception arrives inside a successful reply, so it is turned into a C++ exception
    // here.
    if (result.contains("exceptionDetails")) throw std::runtime_error("script failed: " + result["exceptionDetails"].dump());
    // undefined or an unserialisable value has no "value" field and comes back as JSON null.
    return result["result"].value("value", json());
}

bool HeadlessBrowser::waitFor(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            // The double negation makes any truthy value an actual boolean, which the comparison
            // with JSON true needs.
            if (eval("!!(" + expression + ")") == true) return true;
        } catch (const std::runtime_error&) {
            // The document is being replaced: ask again.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<std::string> HeadlessBrowser::nextExternalNavigation(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // externalTaken_ indexes the first navigation not yet handed out; one is pending while it is
    // below the list size.
    while (externalTaken_ >= external_.size()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Events arrive while a command waits for its answer.
        try {
            (void)eval("0");
        } catch (const std::runtime_error&) {
            // The document is being replaced: ask again.
        }
        // Rechecking right after the eval avoids a sleep when that call delivered a navigation.
        if (externalTaken_ < external_.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return external_[externalTaken_++];
}

void HeadlessBrowser::press(const std::string& key, bool shift) {
    // 8 is the protocol's Shift modifier bit; the key-up event copies the same modifiers.
    json down{{"type", "keyDown"}, {"key", key}, {"modifiers", shift ? 8 : 0}};
    if (key == "Tab") {
        down["code"] = "Tab";
        // Tab and Enter carry a code and virtual key code so the page sees real keys; Tab has no
        // text because it inserts nothing.
        down["windowsVirtualKeyCode"] = 9;
    } else if (key == "Enter") {
        down["code"] = "Enter";
        down["windowsVirtualKeyCode"] = 13;
        down["text"] = "\r";
    } else {
        down["type"] = "keyDown";
        // Any other key is sent with only key and text, the text being the key string itself.
        down["text"] = key;
    }
    call("Input.dispatchKeyEvent", down);
    json up = down;
    up["type"] = "keyUp";
    // The key-up event drops text so the character is inserted only once.
    up.erase("text");
    call("Input.dispatchKeyEvent", up);
}

void HeadlessBrowser::type(const std::string& text) { call("Input.insertText", {{"text", text}}); }

void HeadlessBrowser::clickOn(const std::string& selector) {
    // The point is the centre of the first match, in viewport coordinates: a box at left 10, top
    // 20, 100×40 gives (60, 40); no match makes the script throw, which eval turns into an
    // exception.
    const auto box = eval("(function () { var r = document.querySelector(" + json(selector).dump() +
                          ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        call("Input.dispatchMouseEvent",
             {{"type", type}, {"x", box[0]}, {"y", box[1]}, {"button", "left"}, {"clickCount", 1}});
    }
}

std::string HeadlessBrowser::focused() {
    // Falls back to the tag name when the element has no id, and to an empty string when nothing
    // is focused.
    return eval("document.activeElement ? (document.activeElement.id || document.activeElement.tagName) : ''");
}

std::string HeadlessBrowser::screenshot() {
    const auto data = call("Page.captureScreenshot", {{"format", "png"}})["data"].get<std::string>();
    const auto bytes = base64Decode(data);
    if (!bytes) throw std::runtime_error("screenshot is not Base64");
    return std::string(bytes->begin(), bytes->end());
}

double HeadlessBrowser::differingPixels(const std::string& pngA, const std::string& pngB) {
    // Compared in a blank tab of its own: the page under test forbids images from data: addresses.
    if (scratch_.empty()) {
        // Created once and reused, with browser-level calls like the main page's session.
        const auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        scratch_ = call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false)["sessionId"];
    }
    auto dataUrl = [](const std::string& png) {
        return "data:image/png;base64," + base64Encode(Bytes(png.begin(), png.end()));
    };
    // Alpha is ignored; a pixel differs when red, green or blue differs by more than 40, and the
    // result is their share of all pixels, e.g. 4800 of 800×600 gives 0.01.
    const std::string script = R"js((async function (a, b) {
  function load(src) {
    return new Promise(function (ok, fail) { var i = new Image(); i.onload = function () { ok(i); }; i.onerror = fail; i.src = src; });
  }
  var x = await load(a), y = await load(b);
  if (x.width !== y.width || x.height !== y.height) return 1;
  function pixels(img) {
    var c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
    var g = c.getContext('2d'); g.drawImage(img, 0, 0); return g.getImageData(0, 0, img.width, img.height).data;
  }
  var p = pixels(x), q = pixels(y), differ = 0;
  for (var k = 0; k < p.length; k += 4) {
    if (Math.abs(p[k] - q[k]) > 40 || Math.abs(p[k + 1] - q[k + 1]) > 40 || Math.abs(p[k + 2] - q[k + 2]) > 40) differ++;
  }
  return differ / (p.length / 4);
}))js";
    // Each data: URL is JSON-quoted into a JavaScript string literal and passed to the function,
    // which runs in the scratch session, never in the page.
    const auto result = callIn(scratch_, "Runtime.evaluate",
                               {{"expression", script + "(" + json(dataUrl(pngA)).dump() + ", " + json(dataUrl(pngB)).dump() + ")"},
                                {"returnByValue", true},
                                {"awaitPromise", true}});
    if (result.contains("exceptionDetails")) throw std::runtime_error("image comparison failed: " + result["exceptionDetails"].dump());
    return result["result"]["value"].get<double>();
}

std::vector<std::string> HeadlessBrowser::cspViolations() {
    std::vector<std::string> lines;
    // Holds only violations since the last new document, because the probe resets the list on
    // each.
    for (const auto& v : eval("window.__cspViolations || []")) lines.push_back(v.get<std::string>());
    return lines;
}

}  // namespace fl::test
