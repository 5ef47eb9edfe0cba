/*
 * Adapts the accessibility port onto a SimDesktop for tests: every element handle is a node id,
 * counted in live_ from make until releaseElement. Each call except getPid first runs enter, which
 * fires the call hook, waits at the hold gate, then applies trust, the failure rules and the
 * desktop's existence and responsiveness checks, and only then reads or writes through the
 * desktop. Writes and actions are logged under the same mutex for later assertions, and every knob
 * takes that mutex too.
 */
#include "sim/sim_accessibility.h"

#include "ports/ax_names.h"

namespace fl::sim {

namespace {
// Element-valued writes have no stored form in the sim.
bool toSimValue(const AxValue& v, SimValue& out) {
    // Copies each plain alternative across one by one; a false return is what setAttributeValue
    // turns into illegalArgument.
    if (auto* s = std::get_if<std::string>(&v)) {
        out = *s;
    } else if (auto* b = std::get_if<bool>(&v)) {
        out = *b;
    } else if (auto* d = std::get_if<double>(&v)) {
        out = *d;
    } else if (auto* p = std::get_if<Point>(&v)) {
        out = *p;
    } else if (auto* sz = std::get_if<Size>(&v)) {
        out = *sz;
    } else if (auto* r = std::get_if<Rect>(&v)) {
        out = *r;
    } else if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
        out = *l;
    } else {
        return false;
    }
    return true;
}
}  // namespace

AxElement SimAccessibility::make(SimNodeId node) {
    {
        // Counts per node, so two handles to one node give live_[node] == 2 and need two releases;
        // made_ only ever grows. The lock is dropped before makeElement builds the handle.
        std::lock_guard lock(mutex_);
        ++live_[node];
        ++made_;
    }
    return makeElement(node);
}

void SimAccessibility::releaseElement(AxElementId id) noexcept {
    std::lock_guard lock(mutex_);
    auto it = live_.find(id);
    // A release with no live count left, as a second release of one handle, is tallied in
    // releaseFaults_ instead of going negative; the entry is erased at zero so liveHandleCount
    // only walks live nodes.
    if (it == live_.end() || it->second <= 0) {
        ++releaseFaults_;
        return;
    }
    if (--it->second == 0) live_.erase(it);
}

bool SimAccessibility::isProcessTrusted() {
    std::lock_guard lock(mutex_);
    return trusted_;
}

bool SimAccessibility::isProcessTrustedWithPrompt(bool prompt) {
    std::lock_guard lock(mutex_);
    // A prompt is only counted while untrusted. With promptGrants_ set this call still answers
    // false, but the next isProcessTrusted answers true.
    if (prompt && !trusted_) {
        ++prompts_;
        if (promptGrants_) trusted_ = true;
        // The permission arrives after the prompt, as the user answers later.
        return false;
    }
    return trusted_;
}

AxElement SimAccessibility::createSystemWide() { return make(SimDesktop::SYSTEM_WIDE); }

AxElement SimAccessibility::createApplication(Pid pid) {
    SimNodeId node = desktop_.applicationNode(pid);
    // A process that does not run still gets an element; every call on it fails.
    return make(node ? node : (SimNodeId{1} << 62) + static_cast<SimNodeId>(pid));
}

std::optional<AxError> SimAccessibility::enter(AxCall call, SimNodeId node, std::string_view name) {
    // The hook is copied out and run without the lock, so it may call back into this port (the
    // mutex is not recursive) or move a clock.
    std::function<void(const AxCallInfo&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(AxCallInfo{call, node, std::string(name)});
    // The gate is passed before trust and rules are read, so a call held here sees whatever the
    // test changed while it waited.
    gate_.passBlocking();
    {
        std::lock_guard lock(mutex_);
        if (!trusted_) return AxError::apiDisabled;
        // Rules are tried in the order added and the first match wins. A remaining count of -1
        // never decrements; a count of 2 fails two calls and then the rule is erased. Returning
        // right after the erase keeps the invalidated iterator unused.
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (it->call != call) continue;
            if (it->node && *it->node != node) continue;
            if (it->name && *it->name != name) continue;
            AxError e = it->error;
            if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
            return e;
        }
    }
    // Rules come before the existence check, so a rule can fail calls on nodes that do not exist.
    // The system-wide root exists without any node and skips the responsiveness check.
    if (!desktop_.nodeExists(node)) return AxError::invalidElement;
    if (node != SimDesktop::SYSTEM_WIDE) {
        auto pid = desktop_.pidOfNode(node);
        if (!pid || !desktop_.isAppResponsive(*pid)) return AxError::cannotComplete;
    }
    return std::nullopt;
}

AxValue SimAccessibility::toAxValue(const SimValue& v) {
    // Each SimValue alternative converts straight into the matching AxValue alternative.
    return std::visit([](const auto& x) -> AxValue { return x; }, v);
}

AxResult<AxValue> SimAccessibility::copyAttributeValue(const AxElement& element, std::string_view attribute) {
    SimNodeId node = nodeOf(element);
    if (auto e = enter(AxCall::copyAttributeValue, node, attribute)) return AxResult<AxValue>::failed(*e);
    auto read = desktop_.readAttribute(node, std::string(attribute));
    using K = SimDesktop::AttributeRead::Kind;
    switch (read.kind) {
        case K::missing: return AxResult<AxValue>::failed(AxError::attributeUnsupported);
        case K::noValue: return AxResult<AxValue>::failed(AxError::noValue);
        case K::value: return AxResult<AxValue>::success(toAxValue(read.value));
        // Every element returned, alone or in a list, goes through make, so each counts as a live
        // handle the caller must release.
        case K::node: return AxResult<AxValue>::success(AxValue{make(read.node)});
        case K::nodes: {
            std::vector<AxElement> list;
            for (auto n : read.nodes) list.push_back(make(n));
            return AxResult<AxValue>::success(AxValue{std::move(list)});
        }
    }
    // Reached only for a kind outside the enumerators handled above.
    return AxResult<AxValue>::failed(AxError::failure);
}

AxResult<AxElement> SimAccessibility::copyElementAtPosition(const AxElement& root, Point point) {
    SimNodeId node = nodeOf(root);
    if (auto e = enter(AxCall::copyElementAtPosition, node, {})) return AxResult<AxElement>::failed(*e);
    auto hit = desktop_.hitTest(node, point);
    if (!hit) return AxResult<AxElement>::failed(AxError::noValue);
    // enter only checked the app owning the root; with the system-wide root the hit can belong to
    // any app, so its responsiveness is checked again here.
    if (auto pid = desktop_.pidOfNode(*hit); pid && !desktop_.isAppResponsive(*pid)) {
        return AxResult<AxElement>::failed(AxError::cannotComplete);
    }
    return AxResult<AxElement>::success(make(*hit));
}

AxResult<Pid> SimAccessibility::getPid(const AxElement& element) {
    SimNodeId node = nodeOf(element);
    // The system-wide root is rejected even before trust, and no hold gate is passed, so getPid
    // never blocks.
    if (node == SimDesktop::SYSTEM_WIDE) return AxResult<Pid>::failed(AxError::illegalArgument);
    {
        std::lock_guard lock(mutex_);
        if (!trusted_) return AxResult<Pid>::failed(AxError::apiDisabled);
    }
    // The owning process is known without asking the app, so unresponsive apps still answer.
    std::function<void(const AxCallInfo&)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
        // Unlike enter, the rules run before the hook and ignore the name, so a matching rule
        // fails the call without the hook seeing it.
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (it->call != AxCall::getPid || (it->node && *it->node != node)) continue;
            AxError e = it->error;
            if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
            return AxResult<Pid>::failed(e);
        }
    }
    if (hook) hook(AxCallInfo{AxCall::getPid, node, {}});
    auto pid = desktop_.pidOfNode(node);
    if (!pid) return AxResult<Pid>::failed(AxError::invalidElement);
    return AxResult<Pid>::success(*pid);
}

AxResult<bool> SimAccessibility::isAttributeSettable(const AxElement& element, std::string_view attribute) {
    SimNodeId node = nodeOf(element);
    if (auto e = enter(AxCall::isAttributeSettable, node, attribute)) return AxResult<bool>::failed(*e);
    auto settable = desktop_.isSettable(node, std::string(attribute));
    if (!settable) return AxResult<bool>::failed(AxError::attributeUnsupported);
    return AxResult<bool>::success(*settable);
}

AxError SimAccessibility::setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) {
    SimNodeId node = nodeOf(element);
    if (auto e = enter(AxCall::setAttributeValue, node, attribute)) return *e;
    SimValue stored;
    // Element-valued writes stop here with illegalArgument and are not logged.
    if (!toSimValue(value, stored)) return AxError::illegalArgument;
    {
        std::lock_guard lock(mutex_);
        // The write is logged before the desktop decides, so writes() also holds writes the
        // desktop then rejects as unsettable or bad.
        writes_.push_back(Write{node, std::string(attribute), value});
    }
    switch (desktop_.writeAttribute(node, std::string(attribute), stored)) {
        case SimDesktop::WriteResult::ok: return AxError::success;
        case SimDesktop::WriteResult::unsupported: return AxError::attributeUnsupported;
        case SimDesktop::WriteResult::notSettable: return AxError::failure;
        case SimDesktop::WriteResult::badValue: return AxError::illegalArgument;
    }
    return AxError::failure;
}

AxError SimAccessibility::performAction(const AxElement& element, std::string_view action) {
    SimNodeId node = nodeOf(element);
    if (auto e = enter(AxCall::performAction, node, action)) return *e;
    {
        std::lock_guard lock(mutex_);
        // Every action that passes enter is logged, even ones then answered actionUnsupported.
        actions_.emplace_back(node, std::string(action));
    }
    if (action != ax::ACTION_PRESS) return AxError::actionUnsupported;
    // Only the press action does anything, and pressElement refuses application and window nodes.
    return desktop_.pressElement(node) ? AxError::success : AxError::actionUnsupported;
}

void SimAccessibility::setTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void SimAccessibility::setPromptGrants(bool grants) {
    std::lock_guard lock(mutex_);
    promptGrants_ = grants;
}

int SimAccessibility::promptCount() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

void SimAccessibility::failCalls(AxCall call, AxError error, int times, std::optional<SimNodeId> node,
                                 std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    // Appended at the end, so an earlier rule for the same call shadows it until that one runs
    // out.
    rules_.push_back(Rule{call, error, times, node, std::move(name)});
}

void SimAccessibility::clearFailures() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

void SimAccessibility::setCallHook(std::function<void(const AxCallInfo&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

int SimAccessibility::liveHandleCount() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Sums the per-node counts, so two handles to one node count twice.
    for (auto& [id, count] : live_) n += count;
    return n;
}

int SimAccessibility::handlesMade() const {
    std::lock_guard lock(mutex_);
    return made_;
}

int SimAccessibility::releaseFaults() const {
    std::lock_guard lock(mutex_);
    return releaseFaults_;
}

std::vector<SimAccessibility::Write> SimAccessibility::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::pair<SimNodeId, std::string>> SimAccessibility::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

}  // namespace fl::sim
