/*
 * Models a desktop in memory for tests: running apps, each with an application node, windows and
 * element trees, a front-to-back window order and a frontmost app. Tests build the world directly;
 * the simulated user sends key and mouse events through sendUserEvent, which picks a target app,
 * lets the optional input tap swallow the event, and then applies it to that app's focused element
 * or the element under the pointer, while SimAccessibility reads, writes and hit-tests the same
 * nodes. One mutex guards everything and methods named Locked expect it held. Press handlers run
 * after the lock is dropped, and activation observers run later on the executor.
 */
#include "sim/sim_desktop.h"

#include "ports/ax_names.h"
#include "runtime/executor.h"
#include "sim/sim_input_tap.h"
#include "sim/sim_pasteboard.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace fl::sim {

struct SimDesktop::Node {
    SimNodeId id = 0;
    SimNodeId parent = 0;
    Pid pid = 0;
    enum class Kind { application, window, element } kind = Kind::element;
    std::map<std::string, SimValue, std::less<>> attrs;
    std::set<std::string, std::less<>> settable;
    std::vector<SimNodeId> children;
    bool focusable = false;
    // Select-all was pressed: the next text typed or pasted replaces the whole value.
    bool allSelected = false;
    // Takes no typed or pasted text at all.
    bool ignoresTyping = false;
    // Selects the app reactions in applyKeyLocked and pressLocked: chat fields send on Return,
    // send buttons send their linkedField, terminals keep history, prompt and command.
    Behavior behavior = Behavior::none;
    SimNodeId linkedField = 0;
    std::function<void()> onPress;
    // Counts every press, by mouse, key or accessibility action, for pressCount.
    int presses = 0;
    // Terminal buffers only.
    std::vector<std::string> history;
    std::string prompt;
    std::string command;
};

struct SimDesktop::App {
    Pid pid = 0;
    AppSpec spec;
    SimNodeId node = 0;
    std::vector<SimNodeId> windows;
    SimNodeId focusedWindow = 0;
    SimNodeId focusedElement = 0;
    // The node under the pointer at the last mouse down; a mouse up presses only if it lands on
    // this same node.
    SimNodeId mouseDownOn = 0;
    bool responsive = true;
    // With lazyTree, treeHidden hides the focused element and window children from accessibility
    // until a write of true to MANUAL_ACCESSIBILITY or ENHANCED_USER_INTERFACE on the application
    // sets treeAwake.
    bool lazyTree = false;
    bool treeAwake = false;
    bool treeHidden() const { return lazyTree && !treeAwake; }
    // received logs every event delivered, sent each message a chat field or send button sent,
    // commands each line entered in a terminal.
    std::vector<ReceivedEvent> received;
    std::vector<std::string> sent;
    std::vector<std::string> commands;
};

// Held by shared_ptr so posted notifications and Subscription callbacks keep only weak_ptrs and do
// nothing once the desktop is gone; its own mutex keeps subscribing apart from the desktop lock.
struct SimDesktop::Hub {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    // Keyed by increasing id, so handlers run in subscription order.
    std::map<std::uint64_t, std::function<void(const RunningApplication&)>> handlers;
};

namespace {

// Virtual key codes of the ANSI layout, for typed characters.
std::optional<KeyCode> keyCodeFor(char c, bool& shifted) {
    using namespace std::string_view_literals;
    // A character's key code is its index in this string; the zero bytes mark indexes that no
    // character maps to.
    static constexpr std::string_view lower = "asdfhgzxcv\0bqweryt123465=97-80]ou[ip\0lj'k;\\,/nm."sv;
    shifted = false;
    char k = c;
    // Upper-case letters look up their lower-case key with shifted set; other characters never
    // report shift, and anything not listed gives nullopt.
    if (c >= 'A' && c <= 'Z') {
        k = static_cast<char>(c - 'A' + 'a');
        shifted = true;
    }
    if (k == ' ') return KeyCode{49};
    if (k == '\t') return KeyCode{48};
    if (k == '`') return KeyCode{50};
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (lower[i] != '\0' && lower[i] == k) return static_cast<KeyCode>(i);
    }
    return std::nullopt;
}

bool isTextRole(const std::string& role) {
    return role == ax::ROLE_TEXT_FIELD || role == ax::ROLE_TEXT_AREA;
}

}  // namespace

SimDesktop::SimDesktop(Executor& mainExecutor, Pid selfPid, std::string selfName)
    : executor_(mainExecutor), selfPid_(selfPid), hub_(std::make_shared<Hub>()) {
    // The process itself is registered as a running app under selfPid, so it shows in
    // runningApplications and can be activated like any other.
    AppSpec self;
    self.name = std::move(selfName);
    self.bundleIdentifier = "com.mornvale.Ferrowline";
    self.pid = selfPid;
    addApp(self);
}

SimDesktop::~SimDesktop() = default;

// Lookups return null for unknown ids; the caller must already hold mutex_.
SimDesktop::Node* SimDesktop::nodeLocked(SimNodeId id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}
const SimDesktop::Node* SimDesktop::nodeLocked(SimNodeId id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}
SimDesktop::App* SimDesktop::appLocked(Pid pid) {
    auto it = apps_.find(pid);
    return it == apps_.end() ? nullptr : it->second.get();
}
const SimDesktop::App* SimDesktop::appLocked(Pid pid) const {
    auto it = apps_.find(pid);
    return it == apps_.end() ? nullptr : it->second.get();
}

// ---- world building ----------------------------------------------------------------------

Pid SimDesktop::addApp(const AppSpec& spec) {
    std::lock_guard lock(mutex_);
    // An explicit pid also moves nextPid_ past it: with nextPid_ 100 and spec pid 500, the next
    // automatic pid is 501, while an explicit pid below 100 leaves it alone.
    Pid pid = spec.pid.value_or(nextPid_);
    if (apps_.count(pid)) throw std::invalid_argument("sim: pid already in use");
    nextPid_ = std::max(nextPid_, pid + 1);
    auto app = std::make_unique<App>();
    app->pid = pid;
    app->spec = spec;
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->pid = pid;
    node->kind = Node::Kind::application;
    // The application node gets no frame and never enters windowOrder_; only its two accessibility
    // switches are settable, which is what can wake a lazy tree.
    node->attrs[std::string(ax::ROLE)] = std::string(ax::ROLE_APPLICATION);
    if (spec.hasName) node->attrs[std::string(ax::TITLE)] = spec.name;
    node->settable.insert(std::string(ax::MANUAL_ACCESSIBILITY));
    node->settable.insert(std::string(ax::ENHANCED_USER_INTERFACE));
    app->node = node->id;
    nodes_[node->id] = std::move(node);
    apps_[pid] = std::move(app);
    return pid;
}

void SimDesktop::quitApp(Pid pid) {
    std::lock_guard lock(mutex_);
    App* app = appLocked(pid);
    if (!app) return;
    // The subtree goes while the app is still in apps_, so removeSubtreeLocked can still clear its
    // window list; clearing frontmost sends no activation event.
    removeSubtreeLocked(app->node);
    apps_.erase(pid);
    if (frontmost_ == pid) frontmost_.reset();
}

bool SimDesktop::isRunning(Pid pid) const {
    std::lock_guard lock(mutex_);
    return appLocked(pid) != nullptr;
}

SimNodeId SimDesktop::addWindow(Pid pid, const std::string& title, Rect frame) {
    std::lock_guard lock(mutex_);
    App* app = appLocked(pid);
    if (!app) throw std::invalid_argument("sim: no such app");
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->parent = app->node;
    node->pid = pid;
    node->kind = Node::Kind::window;
    node->attrs[std::string(ax::ROLE)] = std::string(ax::ROLE_WINDOW);
    node->attrs[std::string(ax::TITLE)] = title;
    node->attrs[std::string(ax::FRAME)] = frame;
    SimNodeId id = node->id;
    nodeLocked(app->node)->children.push_back(id);
    nodes_[id] = std::move(node);
    app->windows.push_back(id);
    // The first window becomes the focused window; later ones leave focus alone.
    if (!app->focusedWindow) app->focusedWindow = id;
    // A new window of the frontmost app opens in front; others open behind its windows.
    auto pos = windowOrder_.end();
    if (frontmost_ == pid) {
        pos = windowOrder_.begin();
        while (pos != windowOrder_.end() && nodeLocked(*pos)->pid == pid) ++pos;
    }
    windowOrder_.insert(pos, id);
    return id;
}

SimNodeId SimDesktop::addElement(SimNodeId parent, const ElementSpec& spec) {
    std::lock_guard lock(mutex_);
    Node* p = nodeLocked(parent);
    // Elements may go into windows or other elements, never straight into an application node.
    if (!p || p->kind == Node::Kind::application) throw std::invalid_argument("sim: elements go into windows");
    auto node = std::make_unique<Node>();
    node->id = nextNode_++;
    node->parent = parent;
    node->pid = p->pid;
    node->attrs[std::string(ax::ROLE)] = spec.role;
    if (spec.title) node->attrs[std::string(ax::TITLE)] = *spec.title;
    if (spec.description) node->attrs[std::string(ax::DESCRIPTION)] = *spec.description;
    if (spec.roleDescription) node->attrs[std::string(ax::ROLE_DESCRIPTION)] = *spec.roleDescription;
    if (spec.identifier) node->attrs[std::string(ax::IDENTIFIER)] = *spec.identifier;
    if (!spec.domClassList.empty()) node->attrs[std::string(ax::DOM_CLASS_LIST)] = spec.domClassList;
    node->attrs[std::string(ax::FRAME)] = spec.frame;
    // Text fields, text areas, chat fields and terminals always get a string VALUE, empty when
    // none is given, and are focusable; VALUE is settable only when the spec says so.
    bool text = isTextRole(spec.role) || spec.behavior == Behavior::chatField || spec.behavior == Behavior::terminal;
    if (spec.value || text) {
        node->attrs[std::string(ax::VALUE)] = spec.value.value_or("");
        if (spec.valueSettable) node->settable.insert(std::string(ax::VALUE));
    }
    node->focusable = spec.focusable || text;
    // Focusable nodes can be focused through accessibility by writing FOCUSED.
    if (node->focusable) node->settable.insert(std::string(ax::FOCUSED));
    node->behavior = spec.behavior;
    SimNodeId id = node->id;
    p->children.push_back(id);
    nodes_[id] = std::move(node);
    return id;
}

void SimDesktop::removeSubtreeLocked(SimNodeId id) {
    Node* n = nodeLocked(id);
    if (!n) return;
    // Iterates a copy because each removal erases itself from this node's children. Children go
    // first, then the node's own links: focus falls back to the first remaining window, and
    // focused or pressed ids are zeroed.
    for (auto child : std::vector<SimNodeId>(n->children)) removeSubtreeLocked(child);
    if (Node* p = nodeLocked(n->parent)) std::erase(p->children, id);
    if (App* app = appLocked(n->pid)) {
        std::erase(app->windows, id);
        if (app->focusedWindow == id) app->focusedWindow = app->windows.empty() ? 0 : app->windows.front();
        if (app->focusedElement == id) app->focusedElement = 0;
        if (app->mouseDownOn == id) app->mouseDownOn = 0;
    }
    std::erase(windowOrder_, id);
    nodes_.erase(id);
}

void SimDesktop::removeElement(SimNodeId node) {
    std::lock_guard lock(mutex_);
    removeSubtreeLocked(node);
}

void SimDesktop::setAttribute(SimNodeId node, const std::string& name, SimValue value) {
    std::lock_guard lock(mutex_);
    // Ids with no node are ignored silently, here and in the other setters.
    if (Node* n = nodeLocked(node)) n->attrs[name] = std::move(value);
}

void SimDesktop::removeAttribute(SimNodeId node, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (Node* n = nodeLocked(node)) {
        n->attrs.erase(name);
        // Dropping an attribute also drops its settable flag, so a later write answers unsupported
        // rather than notSettable, unless the name is FOCUSED.
        n->settable.erase(name);
    }
}

std::optional<SimValue> SimDesktop::attribute(SimNodeId node, const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Node* n = nodeLocked(node);
    if (!n) return std::nullopt;
    auto it = n->attrs.find(name);
    if (it == n->attrs.end()) return std::nullopt;
    return it->second;
}

void SimDesktop::setIgnoresTyping(SimNodeId node, bool ignores) {
    std::lock_guard lock(mutex_);
    if (Node* n = nodeLocked(node)) n->ignoresTyping = ignores;
}

void SimDesktop::setSettable(SimNodeId node, const std::string& name, bool settable) {
    std::lock_guard lock(mutex_);
    if (Node* n = nodeLocked(node)) {
        if (settable) {
            n->settable.insert(name);
        } else {
            n->settable.erase(name);
        }
    }
}

std::string SimDesktop::value(SimNodeId node) const {
    auto v = attribute(node, std::string(ax::VALUE));
    if (v) {
        // A missing node, a missing VALUE and a non-string value all read as empty.
        if (auto* s = std::get_if<std::string>(&*v)) return *s;
    }
    return {};
}

void SimDesktop::setValue(SimNodeId node, const std::string& text) {
    setAttribute(node, std::string(ax::VALUE), text);
}

void SimDesktop::setFrame(SimNodeId node, Rect frame) {
    setAttribute(node, std::string(ax::FRAME), frame);
}

void SimDesktop::linkSendButton(SimNodeId button, SimNodeId field) {
    std::lock_guard lock(mutex_);
    if (Node* n = nodeLocked(button)) {
        n->behavior = Behavior::sendButton;
        n->linkedField = field;
    }
}

void SimDesktop::setPressHandler(SimNodeId node, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    if (Node* n = nodeLocked(node)) n->onPress = std::move(handler);
}

void SimDesktop::refreshTerminalValueLocked(Node& n) {
    // For history {"ls"}, prompt "$ " and command "pwd" the value is "ls\n$ pwd": each history
    // line ends in a newline and the live command line comes last.
    std::string text;
    for (const auto& line : n.history) text += line + "\n";
    text += n.prompt + n.command;
    n.attrs[std::string(ax::VALUE)] = text;
}

void SimDesktop::setTerminalState(SimNodeId node, const std::vector<std::string>& history, const std::string& prompt,
                                  const std::string& command) {
    std::lock_guard lock(mutex_);
    Node* n = nodeLocked(node);
    if (!n) return;
    // Any node can be turned into a terminal here, whatever its role.
    n->behavior = Behavior::terminal;
    n->history = history;
    n->prompt = prompt;
    n->command = command;
    refreshTerminalValueLocked(*n);
}

std::string SimDesktop::terminalCommand(SimNodeId node) const {
    std::lock_guard lock(mutex_);
    const Node* n = nodeLocked(node);
    return n ? n->command : std::string();
}

void SimDesktop::focus(SimNodeId node) {
    std::lock_guard lock(mutex_);
    Node* n = nodeLocked(node);
    if (!n) return;
    App* app = appLocked(n->pid);
    if (!app) return;
    // Focus moves even to a non-focusable node and its window becomes focused, but the frontmost
    // app does not change.
    app->focusedElement = node;
    if (SimNodeId w = windowOfLocked(node)) app->focusedWindow = w;
}

void SimDesktop::clearFocus(Pid pid) {
    std::lock_guard lock(mutex_);
    if (App* app = appLocked(pid)) app->focusedElement = 0;
}

std::optional<SimNodeId> SimDesktop::focusedElement(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    if (!app || !app->focusedElement) return std::nullopt;
    return app->focusedElement;
}

SimNodeId SimDesktop::applicationNode(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app ? app->node : 0;
}

SimNodeId SimDesktop::windowOfLocked(SimNodeId id) const {
    const Node* n = nodeLocked(id);
    while (n && n->kind == Node::Kind::element) n = nodeLocked(n->parent);
    return n && n->kind == Node::Kind::window ? n->id : 0;
}

// ---- activation --------------------------------------------------------------------------

RunningApplication SimDesktop::snapshotLocked(const App& app) const {
    RunningApplication r;
    r.pid = app.pid;
    if (app.spec.hasName) r.localizedName = app.spec.name;
    r.bundleIdentifier = app.spec.bundleIdentifier;
    r.bundlePath = app.spec.bundlePath;
    r.executablePath = app.spec.executablePath;
    // isActive is true only for the app that is frontmost when the snapshot is taken.
    r.isActive = frontmost_ == app.pid;
    return r;
}

bool SimDesktop::activateLocked(Pid pid) {
    App* app = appLocked(pid);
    if (!app) return false;
    // Activating the frontmost app again changes nothing and posts no notification.
    if (frontmost_ == pid) return true;
    frontmost_ = pid;
    std::vector<SimNodeId> mine;
    // The app's windows are lifted to the front keeping their relative order: [B1, A1, B2, A2]
    // becomes [A1, A2, B1, B2].
    for (auto w : windowOrder_) {
        if (nodeLocked(w)->pid == pid) mine.push_back(w);
    }
    std::erase_if(windowOrder_, [&](SimNodeId w) { return nodeLocked(w)->pid == pid; });
    windowOrder_.insert(windowOrder_.begin(), mine.begin(), mine.end());
    // The snapshot is taken under the lock, so observers see this app as active even if another
    // app is activated before the posted task runs.
    RunningApplication snap = snapshotLocked(*app);
    std::weak_ptr<Hub> weak = hub_;
    // Observers run later on the executor, never inside this call; the weak hub makes a task that
    // outlives the desktop a no-op.
    executor_.post([weak, snap] {
        auto hub = weak.lock();
        if (!hub) return;
        std::vector<std::function<void(const RunningApplication&)>> handlers;
        {
            std::lock_guard lock(hub->mutex);
            // Handlers are copied out and called without the hub mutex, so a handler may subscribe
            // or unsubscribe.
            for (auto& [id, h] : hub->handlers) handlers.push_back(h);
        }
        for (auto& h : handlers) h(snap);
    });
    return true;
}

bool SimDesktop::activate(Pid pid) {
    std::lock_guard lock(mutex_);
    return activateLocked(pid);
}

std::optional<Pid> SimDesktop::frontmostPid() const {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

void SimDesktop::clearFrontmost() {
    std::lock_guard lock(mutex_);
    frontmost_.reset();
}

Subscription SimDesktop::onDidActivate(std::function<void(const RunningApplication&)> handler) {
    std::uint64_t id;
    {
        std::lock_guard lock(hub_->mutex);
        id = hub_->nextId++;
        hub_->handlers[id] = std::move(handler);
    }
    std::weak_ptr<Hub> weak = hub_;
    // Ending the subscription erases the handler by id; if the desktop is already gone the weak
    // hub makes this a no-op.
    return Subscription([weak, id] {
        if (auto hub = weak.lock()) {
            std::lock_guard lock(hub->mutex);
            hub->handlers.erase(id);
        }
    });
}

std::optional<RunningApplication> SimDesktop::runningApplication(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    if (!app) return std::nullopt;
    return snapshotLocked(*app);
}

std::vector<RunningApplication> SimDesktop::runningApplications() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> out;
    // apps_ is a map, so the list comes out in ascending pid order.
    for (const auto& [pid, app] : apps_) out.push_back(snapshotLocked(*app));
    return out;
}

// ---- what apps received ------------------------------------------------------------------

std::vector<ReceivedEvent> SimDesktop::receivedEvents(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app ? app->received : std::vector<ReceivedEvent>{};
}

std::vector<ReceivedEvent> SimDesktop::receivedKeyDowns(Pid pid) const {
    auto all = receivedEvents(pid);
    // Keeps only key downs from the full log; key ups and mouse events drop out.
    std::erase_if(all, [](const ReceivedEvent& e) { return e.event.type != InputEventType::keyDown; });
    return all;
}

void SimDesktop::clearReceivedEvents(Pid pid) {
    std::lock_guard lock(mutex_);
    if (App* app = appLocked(pid)) app->received.clear();
}

std::vector<std::string> SimDesktop::sentMessages(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app ? app->sent : std::vector<std::string>{};
}

std::vector<std::string> SimDesktop::commandsRun(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app ? app->commands : std::vector<std::string>{};
}

int SimDesktop::pressCount(SimNodeId node) const {
    std::lock_guard lock(mutex_);
    const Node* n = nodeLocked(node);
    return n ? n->presses : 0;
}

// ---- app behaviour -----------------------------------------------------------------------

void SimDesktop::insertTextLocked(Node& n, const std::string& text) {
    // Terminals take text into the command line whether or not they are focusable or ignore
    // typing, and select-all never applies to them.
    if (n.behavior == Behavior::terminal) {
        n.command += text;
        refreshTerminalValueLocked(n);
        return;
    }
    auto it = n.attrs.find(ax::VALUE);
    // Other nodes take text only when they have a VALUE, are focusable and do not ignore typing.
    if (it == n.attrs.end() || !n.focusable || n.ignoresTyping) return;
    if (auto* s = std::get_if<std::string>(&it->second)) {
        // A pending select-all is consumed here: value "abc", select-all, then "x" leaves "x"; the
        // flag is cleared so the next text appends.
        if (std::exchange(n.allSelected, false)) s->clear();
        *s += text;
    }
}

void SimDesktop::sendFieldLocked(App& app, Node& field) {
    auto it = field.attrs.find(ax::VALUE);
    if (it == field.attrs.end()) return;
    auto* s = std::get_if<std::string>(&it->second);
    // An empty or non-string value sends nothing; a sent value is logged in sent and the field
    // emptied.
    if (!s || s->empty()) return;
    app.sent.push_back(*s);
    s->clear();
}

void SimDesktop::pressLocked(Node& n, std::vector<std::function<void()>>& after) {
    ++n.presses;
    if (n.behavior == Behavior::sendButton) {
        App* app = appLocked(n.pid);
        Node* field = nodeLocked(n.linkedField);
        if (app && field) sendFieldLocked(*app, *field);
    }
    // The handler is only queued; callers run it after releasing the lock, so it can call back
    // into the desktop.
    if (n.onPress) after.push_back(n.onPress);
}

void SimDesktop::applyKeyLocked(App& app, const InputEvent& ev, const std::string& text,
                                std::vector<std::function<void()>>& after) {
    // Key ups are routed here too but change nothing; only key downs act.
    if (ev.type != InputEventType::keyDown) return;
    Node* target = nodeLocked(app.focusedElement);
    if (!target) return;
    const bool command = ev.flags & modifier_flag::COMMAND;
    const bool control = ev.flags & modifier_flag::CONTROL;
    // Return or Space on a focused button activates it, as toolkits do.
    if ((ev.keyCode == key_code::RETURN || ev.keyCode == key_code::SPACE) && target->behavior == Behavior::sendButton) {
        pressLocked(*target, after);
        return;
    }
    // Return and keypad Enter never insert text: Shift-Return adds a newline to a chat field and
    // plain Return sends it; a terminal logs the command, moves prompt plus command into history
    // and empties the line; other targets drop the key.
    if (ev.keyCode == key_code::RETURN || ev.keyCode == key_code::KEYPAD_ENTER) {
        if (target->behavior == Behavior::chatField) {
            if (ev.flags & modifier_flag::SHIFT) {
                insertTextLocked(*target, "\n");
            } else {
                sendFieldLocked(app, *target);
            }
        } else if (target->behavior == Behavior::terminal) {
            app.commands.push_back(target->command);
            target->history.push_back(target->prompt + target->command);
            target->command.clear();
            refreshTerminalValueLocked(*target);
        }
        return;
    }
    // Cmd-A marks the whole value for replacement, except in terminals. Cmd-V inserts the
    // pasteboard text without taking it, and does nothing without a pasteboard.
    if (command && ev.keyCode == key_code::A) {
        if (target->behavior != Behavior::terminal) target->allSelected = true;
        return;
    }
    if (command && ev.keyCode == key_code::V) {
        if (pasteboard_) {
            if (auto s = pasteboard_->peek()) insertTextLocked(*target, *s);
        }
        return;
    }
    if (control && ev.keyCode == key_code::U && target->behavior == Behavior::terminal) {
        target->command.clear();
        refreshTerminalValueLocked(*target);
        return;
    }
    // Text arrives only with the event: keys sent with empty text, as by pressKey, insert nothing,
    // and any Command or Control chord inserts nothing.
    if (!command && !control && !text.empty()) insertTextLocked(*target, text);
}

void SimDesktop::applyMouseLocked(App& app, const InputEvent& ev, std::vector<std::function<void()>>& after) {
    // The pointer is tested only against this app's windows, front to back, and with accessibility
    // off, so a lazy tree does not hide elements from the mouse.
    auto hit = [&]() -> SimNodeId {
        for (auto w : windowOrder_) {
            const Node* win = nodeLocked(w);
            if (win->pid != app.pid) continue;
            if (auto h = hitTestWindowLocked(w, ev.location, false)) return *h;
        }
        return 0;
    }();
    if (ev.type == InputEventType::leftMouseDown) {
        // A mouse down activates the app even over empty space, then focuses the hit window and,
        // if focusable, the hit element.
        activateLocked(app.pid);
        app.mouseDownOn = hit;
        if (Node* n = nodeLocked(hit)) {
            if (SimNodeId w = windowOfLocked(hit)) app.focusedWindow = w;
            if (n->focusable) app.focusedElement = hit;
        }
    } else if (ev.type == InputEventType::leftMouseUp) {
        // A press needs down and up on the same node and that node to be an element: dragging off,
        // or clicking window background, presses nothing.
        SimNodeId down = std::exchange(app.mouseDownOn, 0);
        if (down && down == hit) {
            if (Node* n = nodeLocked(hit); n && n->kind == Node::Kind::element) pressLocked(*n, after);
        }
    }
}

void SimDesktop::deliverLocked(App& app, const InputEvent& ev, InputSource source, const std::string& text,
                               std::vector<std::function<void()>>& after) {
    // Every delivered event is logged first, including types that then have no effect here, such
    // as right mouse events.
    app.received.push_back(ReceivedEvent{ev, source, text});
    switch (ev.type) {
        case InputEventType::keyDown:
        case InputEventType::keyUp: applyKeyLocked(app, ev, text, after); break;
        case InputEventType::leftMouseDown:
        case InputEventType::leftMouseUp: applyMouseLocked(app, ev, after); break;
        default: break;
    }
}

void SimDesktop::deliver(Pid pid, const InputEvent& ev, InputSource source, const std::string& text) {
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(mutex_);
        App* app = appLocked(pid);
        // Events for a pid that is not running are dropped without being logged.
        if (!app) return;
        deliverLocked(*app, ev, source, text, after);
    }
    // Press handlers run here, after the lock is gone.
    for (auto& fn : after) fn();
}

bool SimDesktop::deliverInjected(Pid pid, const InputEvent& event) {
    // Injected events skip the tap and go straight to the given pid; the running check and the
    // delivery take the lock separately.
    if (!isRunning(pid)) return false;
    InputEvent ev = event;
    ev.targetPid = pid;
    deliver(pid, ev, InputSource::injected, {});
    return true;
}

// ---- the simulated user ------------------------------------------------------------------

std::optional<Pid> SimDesktop::pidAtLocked(Point p) const {
    // The first window, front to back, whose frame holds the point decides the owner.
    for (auto w : windowOrder_) {
        const Node* win = nodeLocked(w);
        auto it = win->attrs.find(ax::FRAME);
        if (it == win->attrs.end()) continue;
        if (auto* r = std::get_if<Rect>(&it->second); r && r->contains(p)) return win->pid;
    }
    return std::nullopt;
}

bool SimDesktop::sendUserEvent(InputEvent event, const std::string& text) {
    // Untargeted mouse events go to the app whose window is under the pointer, other events to the
    // frontmost app; with neither, the target stays 0.
    if (event.targetPid == 0) {
        std::lock_guard lock(mutex_);
        bool mouse = event.type == InputEventType::leftMouseDown || event.type == InputEventType::leftMouseUp ||
                     event.type == InputEventType::rightMouseDown || event.type == InputEventType::rightMouseUp;
        auto pid = mouse ? pidAtLocked(event.location) : frontmost_;
        event.targetPid = pid.value_or(0);
    }
    // The tap sees the event with its resolved target; a swallow means the app never receives it.
    TapVerdict verdict = tap_ ? tap_->dispatchUserEvent(event) : TapVerdict::pass;
    if (verdict == TapVerdict::swallow) return false;
    deliver(event.targetPid, event, InputSource::user, text);
    // The answer is whether the target pid is running once delivery is done, since deliver itself
    // reports nothing.
    return isRunning(event.targetPid);
}

bool SimDesktop::pressKey(KeyCode keyCode, ModifierFlags flags) {
    // Only the key down's result counts; the key up is sent even if the key down was swallowed.
    InputEvent down{InputEventType::keyDown, keyCode, flags, 0, 0, {}};
    bool delivered = sendUserEvent(down);
    InputEvent up{InputEventType::keyUp, keyCode, flags, 0, 0, {}};
    sendUserEvent(up);
    return delivered;
}

void SimDesktop::typeText(const std::string& text) {
    for (char c : text) {
        bool shifted = false;
        // Characters with no key code still carry their text, so they are typed all the same; only
        // the key down carries text.
        KeyCode code = keyCodeFor(c, shifted).value_or(KeyCode{0xFFFF});
        ModifierFlags flags = shifted ? modifier_flag::SHIFT : 0;
        std::string s(1, c);
        sendUserEvent(InputEvent{InputEventType::keyDown, code, flags, 0, 0, {}}, s);
        sendUserEvent(InputEvent{InputEventType::keyUp, code, flags, 0, 0, {}});
    }
}

bool SimDesktop::click(Point point, ModifierFlags flags) {
    // Down and up go to the same point, so the pair presses whatever element is there, as
    // applyMouseLocked requires.
    bool delivered = sendUserEvent(InputEvent{InputEventType::leftMouseDown, 0, flags, 0, 0, point});
    sendUserEvent(InputEvent{InputEventType::leftMouseUp, 0, flags, 0, 0, point});
    return delivered;
}

// ---- accessibility side ------------------------------------------------------------------

bool SimDesktop::nodeExists(SimNodeId node) const {
    // The system-wide root exists without a node and needs no lock.
    if (node == SYSTEM_WIDE) return true;
    std::lock_guard lock(mutex_);
    return nodeLocked(node) != nullptr;
}

std::optional<Pid> SimDesktop::pidOfNode(SimNodeId node) const {
    std::lock_guard lock(mutex_);
    const Node* n = nodeLocked(node);
    if (!n) return std::nullopt;
    return n->pid;
}

bool SimDesktop::isAppResponsive(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app && app->responsive;
}

void SimDesktop::setLazyAccessibility(Pid pid, bool lazy) {
    std::lock_guard lock(mutex_);
    if (App* app = appLocked(pid)) {
        app->lazyTree = lazy;
        // Switching lazy mode either way puts the tree back to sleep.
        app->treeAwake = false;
    }
}

bool SimDesktop::isAccessibilityAwake(Pid pid) const {
    std::lock_guard lock(mutex_);
    const App* app = appLocked(pid);
    return app && !app->treeHidden();
}

void SimDesktop::setAppResponsive(Pid pid, bool responsive) {
    std::lock_guard lock(mutex_);
    if (App* app = appLocked(pid)) app->responsive = responsive;
}

SimDesktop::AttributeRead SimDesktop::readAttribute(SimNodeId node, const std::string& name) const {
    using K = AttributeRead::Kind;
    std::lock_guard lock(mutex_);
    AttributeRead out;
    // Answers the node, or noValue when the id is 0.
    auto nodeResult = [&](SimNodeId id) {
        if (id) {
            out.kind = K::node;
            out.node = id;
        } else {
            out.kind = K::noValue;
        }
        return out;
    };
    // The system-wide root knows only its role, the frontmost app and that app's focused element,
    // which stays hidden while the frontmost app's lazy tree sleeps.
    if (node == SYSTEM_WIDE) {
        const App* front = frontmost_ ? appLocked(*frontmost_) : nullptr;
        if (name == ax::ROLE) {
            out.kind = K::value;
            out.value = std::string(ax::ROLE_SYSTEM_WIDE);
            return out;
        }
        if (name == ax::FOCUSED_UI_ELEMENT) {
            return nodeResult(front && !front->treeHidden() ? front->focusedElement : 0);
        }
        if (name == ax::FOCUSED_APPLICATION) return nodeResult(front ? front->node : 0);
        return out;
    }
    const Node* n = nodeLocked(node);
    if (!n) return out;
    const App* app = appLocked(n->pid);
    // Application nodes compute their window attributes; MAIN_WINDOW is the first window in
    // creation order, not the front one.
    if (n->kind == Node::Kind::application && app) {
        if (name == ax::FOCUSED_WINDOW) return nodeResult(app->focusedWindow);
        if (name == ax::MAIN_WINDOW) return nodeResult(app->windows.empty() ? 0 : app->windows.front());
        if (name == ax::FOCUSED_UI_ELEMENT) return nodeResult(app->treeHidden() ? 0 : app->focusedElement);
        if (name == ax::WINDOWS) {
            out.kind = K::nodes;
            out.nodes = app->windows;
            return out;
        }
    }
    // A sleeping lazy tree shows its windows with no children; element children stay listed.
    if (name == ax::CHILDREN) {
        out.kind = K::nodes;
        if (!(n->kind == Node::Kind::window && app && app->treeHidden())) out.nodes = n->children;
        return out;
    }
    if (name == ax::PARENT) return nodeResult(n->parent);
    if (name == ax::WINDOW && n->kind == Node::Kind::element) return nodeResult(windowOfLocked(node));
    // FOCUSED is computed only for focusable nodes; for others any stored value is read below.
    if (name == ax::FOCUSED && n->focusable) {
        out.kind = K::value;
        out.value = app && app->focusedElement == node;
        return out;
    }
    // POSITION and SIZE come from FRAME: a frame at (10, 20) sized 300 by 200 reads as position
    // (10, 20) and size 300 by 200.
    auto frame = n->attrs.find(ax::FRAME);
    if (frame != n->attrs.end()) {
        if (auto* r = std::get_if<Rect>(&frame->second)) {
            if (name == ax::POSITION) {
                out.kind = K::value;
                out.value = r->origin;
                return out;
            }
            if (name == ax::SIZE) {
                out.kind = K::value;
                out.value = r->size;
                return out;
            }
        }
    }
    // Stored attributes are read last, so the computed names above shadow any stored value under
    // the same name.
    auto it = n->attrs.find(name);
    if (it == n->attrs.end()) return out;
    out.kind = K::value;
    out.value = it->second;
    return out;
}

std::optional<bool> SimDesktop::isSettable(SimNodeId node, const std::string& name) const {
    // An attribute that reads as missing is settable only if listed, as with an application's
    // accessibility switches, which have no stored value until written. readAttribute takes the
    // lock itself, so each branch locks again.
    if (readAttribute(node, name).kind == AttributeRead::Kind::missing) {
        std::lock_guard lock(mutex_);
        const Node* n = nodeLocked(node);
        if (!n || !n->settable.count(name)) return std::nullopt;
        return true;
    }
    std::lock_guard lock(mutex_);
    const Node* n = nodeLocked(node);
    // An attribute that can be read answers true or false; only a missing, unlisted one gives
    // nullopt.
    return n && n->settable.count(name) > 0;
}

SimDesktop::WriteResult SimDesktop::writeAttribute(SimNodeId node, const std::string& name, const SimValue& value) {
    std::lock_guard lock(mutex_);
    Node* n = nodeLocked(node);
    if (!n) return WriteResult::unsupported;
    // Without the settable flag, a stored attribute or FOCUSED answers notSettable; any other name
    // is unsupported.
    if (!n->settable.count(name)) {
        return n->attrs.count(name) || name == ax::FOCUSED ? WriteResult::notSettable : WriteResult::unsupported;
    }
    if (name == ax::FOCUSED) {
        auto* b = std::get_if<bool>(&value);
        if (!b) return WriteResult::badValue;
        App* app = appLocked(n->pid);
        // Writing true focuses the node and its window; false clears focus only when this node
        // holds it.
        if (app && *b) {
            app->focusedElement = node;
            if (SimNodeId w = windowOfLocked(node)) app->focusedWindow = w;
        } else if (app && app->focusedElement == node) {
            app->focusedElement = 0;
        }
        return WriteResult::ok;
    }
    if (name == ax::VALUE) {
        auto* s = std::get_if<std::string>(&value);
        if (!s) return WriteResult::badValue;
        if (n->behavior == Behavior::terminal) {
            // A terminal buffer written as a whole keeps its last line as the command line.
            n->attrs[name] = *s;
            return WriteResult::ok;
        }
    }
    n->attrs[name] = value;
    // Writing true to either accessibility switch of an application wakes its lazy tree; false is
    // stored but does not put the tree back to sleep.
    if (n->kind == Node::Kind::application && (name == ax::MANUAL_ACCESSIBILITY || name == ax::ENHANCED_USER_INTERFACE)) {
        auto* on = std::get_if<bool>(&value);
        if (App* app = appLocked(n->pid); app && on && *on) app->treeAwake = true;
    }
    return WriteResult::ok;
}

bool SimDesktop::pressElement(SimNodeId node) {
    std::vector<std::function<void()>> after;
    {
        std::lock_guard lock(mutex_);
        Node* n = nodeLocked(node);
        // Only elements can be pressed; application and window nodes answer false.
        if (!n || n->kind != Node::Kind::element) return false;
        pressLocked(*n, after);
    }
    for (auto& fn : after) fn();
    return true;
}

std::optional<SimNodeId> SimDesktop::hitTestWindowLocked(SimNodeId window, Point p, bool accessibility) const {
    const Node* n = nodeLocked(window);
    if (!n) return std::nullopt;
    auto it = n->attrs.find(ax::FRAME);
    if (it == n->attrs.end()) return std::nullopt;
    auto* r = std::get_if<Rect>(&it->second);
    // A node needs a Rect FRAME holding the point; a child without one is skipped along with all
    // its descendants.
    if (!r || !r->contains(p)) return std::nullopt;
    if (accessibility && n->kind == Node::Kind::window) {
        const App* app = appLocked(n->pid);
        // With accessibility on, a sleeping lazy tree answers with the window itself.
        if (app && app->treeHidden()) return window;
    }
    // Later children are drawn on top of earlier ones.
    for (auto c = n->children.rbegin(); c != n->children.rend(); ++c) {
        if (auto deeper = hitTestWindowLocked(*c, p, accessibility)) return deeper;
    }
    // No child holds the point, so the node itself is the hit.
    return window;
}

std::optional<SimNodeId> SimDesktop::hitTestLocked(SimNodeId root, Point p) const {
    std::optional<Pid> onlyPid;
    // A window or element root hit-tests from itself, an application root tests only its own
    // windows in front-to-back order, and the system-wide root tests every window.
    if (root != SYSTEM_WIDE) {
        const Node* r = nodeLocked(root);
        if (!r) return std::nullopt;
        onlyPid = r->pid;
        if (r->kind != Node::Kind::application) return hitTestWindowLocked(root, p, true);
    }
    for (auto w : windowOrder_) {
        if (onlyPid && nodeLocked(w)->pid != *onlyPid) continue;
        if (auto h = hitTestWindowLocked(w, p, true)) return h;
    }
    return std::nullopt;
}

std::optional<SimNodeId> SimDesktop::hitTest(SimNodeId root, Point point) const {
    std::lock_guard lock(mutex_);
    return hitTestLocked(root, point);
}

}  // namespace fl::sim
