/*
 * Implements the simulated alerts, file watcher, login item, cross-process signal, updater and
 * signal watcher. Handlers live in shared HandlerTables keyed by increasing ids, and each
 * Subscription holds only a weak reference to its table. Deliveries are posted to the executor and
 * re-read the table when they run, so a handler cancelled in between is skipped and a destroyed
 * service delivers nothing. Alerts and the updater get the same guard from a weak reference to
 * alive_.
 */
#include "sim/sim_services.h"

#include "runtime/executor.h"

#include <algorithm>

namespace fl::sim {

namespace {
template <typename Fn>
Subscription addHandler(const std::shared_ptr<HandlerTable<Fn>>& table, Fn fn) {
    int id;
    {
        std::lock_guard lock(table->mutex);
        // Ids come from a per-table counter, so each subscription erases exactly its own entry
        // even when two handlers look alike.
        id = table->next++;
        table->handlers[id] = std::move(fn);
    }
    // Weak, so a live Subscription does not keep the table alive, and cancelling after the service
    // is gone does nothing.
    std::weak_ptr<HandlerTable<Fn>> weak = table;
    return Subscription([weak, id] {
        if (auto t = weak.lock()) {
            std::lock_guard lock(t->mutex);
            t->handlers.erase(id);
        }
    });
}

// Handlers still registered when the posted delivery runs.
template <typename Fn>
std::vector<Fn> handlersOf(const std::shared_ptr<HandlerTable<Fn>>& table) {
    // Handlers are copied out and run without the table lock, so a handler can subscribe or cancel
    // without deadlocking.
    std::vector<Fn> out;
    std::lock_guard lock(table->mutex);
    for (auto& [id, h] : table->handlers) out.push_back(h);
    return out;
}
}  // namespace

// ---- alerts ------------------------------------------------------------------------------

AlertId SimAlerts::show(const AlertRequest& request, std::function<void(AlertAnswer)> onAnswer) {
    AlertId id;
    // The scripted answer is found under the lock but applied after it, because finish takes the
    // same mutex.
    std::optional<int> scripted;
    {
        std::lock_guard lock(mutex_);
        id = next_++;
        Shown s{id, request, {}, std::nullopt};
        if (request.accessoryText) s.accessoryTexts.push_back(*request.accessoryText);
        shown_.push_back(std::move(s));
        open_[id] = std::move(onAnswer);
        for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
            // An empty title matches any alert; scripts are searched in the order added and only
            // the first match is used. Example: scripts ("",1) then ("Quit",2) answer the next
            // alert, whatever its title, with button 1.
            if (it->first.empty() || it->first == request.title) {
                scripted = it->second;
                scripted_.erase(it);
                break;
            }
        }
    }
    // Even a scripted answer reaches the callback through a posted task, never before show
    // returns.
    if (scripted) finish(id, AlertAnswer{*scripted});
    return id;
}

void SimAlerts::setAccessoryText(AlertId alert, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Text for an unknown or already answered alert is ignored.
    if (!open_.count(alert)) return;
    for (auto& s : shown_) {
        if (s.id == alert) s.accessoryTexts.push_back(text);
    }
}

bool SimAlerts::finish(AlertId alert, AlertAnswer answer) {
    std::function<void(AlertAnswer)> callback;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(alert);
        // Unknown or already answered alerts return false, so each alert is answered at most once.
        if (it == open_.end()) return false;
        callback = std::move(it->second);
        open_.erase(it);
        for (auto& s : shown_) {
            if (s.id == alert) s.answer = answer;
        }
    }
    std::weak_ptr<bool> alive = alive_;
    executor_.post([alive, callback = std::move(callback), answer] {
        // Skipped if the alerts object is destroyed before the task runs.
        if (alive.lock() && callback) callback(answer);
    });
    return true;
}

void SimAlerts::close(AlertId alert, AlertAnswer answer) { finish(alert, answer); }

void SimAlerts::scriptAnswer(const std::string& title, int button) {
    std::lock_guard lock(mutex_);
    scripted_.emplace_back(title, button);
}

bool SimAlerts::answer(AlertId alert, int button) { return finish(alert, AlertAnswer{button}); }

std::vector<SimAlerts::Shown> SimAlerts::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::optional<SimAlerts::Shown> SimAlerts::last() const {
    std::lock_guard lock(mutex_);
    if (shown_.empty()) return std::nullopt;
    return shown_.back();
}

std::vector<AlertId> SimAlerts::openAlerts() const {
    std::lock_guard lock(mutex_);
    std::vector<AlertId> ids;
    for (auto& [id, cb] : open_) ids.push_back(id);
    return ids;
}

// ---- file watcher ------------------------------------------------------------------------

std::optional<Subscription> SimFileWatcher::watch(const std::filesystem::path& path, FileEventMask events,
                                                  std::function<void(FileEventMask)> onChange) {
    {
        std::lock_guard lock(mutex_);
        // Paths marked by failWatching fail before the disk is checked.
        if (std::find(failing_.begin(), failing_.end(), path) != failing_.end()) return std::nullopt;
    }
    std::error_code ec;
    // The path must exist on disk when the watch starts.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return addHandler(table_, Watch{path, events, std::move(onChange)});
}

void SimFileWatcher::trigger(const std::filesystem::path& path, FileEventMask events) {
    std::weak_ptr<HandlerTable<Watch>> weak = table_;
    // Matching happens when the task runs, so watchers added or cancelled after trigger but before
    // then are respected.
    executor_.post([weak, path, events] {
        auto table = weak.lock();
        if (!table) return;
        for (auto& w : handlersOf(table)) {
            // A watcher fires only on overlapping bits and receives just the overlap; example:
            // mask 0b011 and events 0b110 deliver 0b010.
            if (w.path == path && (w.mask & events)) w.onChange(w.mask & events);
        }
    });
}

void SimFileWatcher::failWatching(const std::filesystem::path& path, bool fail) {
    std::lock_guard lock(mutex_);
    // Erasing first keeps repeated calls from duplicating the path; fail=false only clears it.
    std::erase(failing_, path);
    if (fail) failing_.push_back(path);
}

int SimFileWatcher::watcherCount(const std::filesystem::path& path) const {
    std::lock_guard lock(table_->mutex);
    return static_cast<int>(std::count_if(table_->handlers.begin(), table_->handlers.end(),
                                          [&](const auto& kv) { return kv.second.path == path; }));
}

// ---- login item --------------------------------------------------------------------------

std::optional<PortError> SimLoginItem::registerApp() {
    std::lock_guard lock(mutex_);
    // Counted before any check, so failed and refused attempts are included.
    ++attempts_;
    // A queued error is returned once and cleared, leaving the status unchanged.
    if (nextError_) return std::exchange(nextError_, std::nullopt);
    if (status_ == LoginItemStatus::enabled) {
        return PortError{"SimLoginItem", LoginItem::ALREADY_REGISTERED, "The application is already registered"};
    }
    status_ = LoginItemStatus::enabled;
    return std::nullopt;
}

std::optional<PortError> SimLoginItem::unregisterApp() {
    std::lock_guard lock(mutex_);
    // Any status other than enabled counts as not registered.
    if (status_ != LoginItemStatus::enabled) return PortError{"SimLoginItem", 1, "The application is not registered"};
    status_ = LoginItemStatus::notRegistered;
    return std::nullopt;
}

LoginItemStatus SimLoginItem::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

void SimLoginItem::setStatus(LoginItemStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimLoginItem::failNextRegistration(PortError error) {
    std::lock_guard lock(mutex_);
    nextError_ = std::move(error);
}

int SimLoginItem::registrationAttempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

// ---- cross-process signal ----------------------------------------------------------------

void SimCrossProcessSignal::deliver(const std::string& name) {
    std::weak_ptr<HandlerTable<Observer>> weak = table_;
    executor_.post([weak, name] {
        auto table = weak.lock();
        if (!table) return;
        for (auto& o : handlersOf(table)) {
            // Names are compared at delivery; observers of other names are skipped.
            if (o.name == name) o.fn();
        }
    });
}

void SimCrossProcessSignal::post(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(name);
    }
    deliver(name);
}

// Delivers without logging, so posted() lists only this process's own posts.
void SimCrossProcessSignal::postFromOtherProcess(const std::string& name) { deliver(name); }

Subscription SimCrossProcessSignal::observe(const std::string& name, std::function<void()> onSignal) {
    return addHandler(table_, Observer{name, std::move(onSignal)});
}

std::vector<std::string> SimCrossProcessSignal::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

// ---- updater -----------------------------------------------------------------------------

void SimUpdater::startUpdater() {
    std::lock_guard lock(mutex_);
    started_ = true;
}

Subscription SimUpdater::observeCanCheckForUpdates(std::function<void(bool)> onChange) {
    bool now;
    {
        std::lock_guard lock(mutex_);
        now = canCheck_;
    }
    // Each new observer gets the value read at subscription, posted to it alone.
    auto sub = addHandler(table_, onChange);
    std::weak_ptr<bool> alive = alive_;
    executor_.post([alive, onChange, now] {
        if (alive.lock()) onChange(now);
    });
    return sub;
}

void SimUpdater::checkForUpdates() {
    std::lock_guard lock(mutex_);
    ++checks_;
}

void SimUpdater::setAbortHandler(std::function<void(const PortError&)> onAbort) {
    std::lock_guard lock(mutex_);
    onAbort_ = std::move(onAbort);
}

void SimUpdater::setCanCheck(bool canCheck) {
    {
        std::lock_guard lock(mutex_);
        canCheck_ = canCheck;
    }
    std::weak_ptr<HandlerTable<std::function<void(bool)>>> weak = table_;
    // Every current observer gets the new value, even when it did not change.
    executor_.post([weak, canCheck] {
        if (auto table = weak.lock()) {
            for (auto& h : handlersOf(table)) h(canCheck);
        }
    });
}

void SimUpdater::simulateAbort(PortError error) {
    std::weak_ptr<bool> alive = alive_;
    // onAbort_ is read when the task runs, so whichever handler is set then receives the error;
    // alive_ guards the raw this.
    executor_.post([this, alive, error] {
        if (!alive.lock()) return;
        std::function<void(const PortError&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = onAbort_;
        }
        if (handler) handler(error);
    });
}

bool SimUpdater::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int SimUpdater::checkCount() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

// ---- signals -----------------------------------------------------------------------------

Subscription SimSignalWatcher::watch(ProcessSignal signal, std::function<void()> onSignal) {
    return addHandler(table_, Watch{signal, std::move(onSignal)});
}

bool SimSignalWatcher::raise(ProcessSignal signal) {
    bool watched = false;
    {
        std::lock_guard lock(table_->mutex);
        // With no watcher for this signal, raise returns false and posts nothing.
        for (auto& [id, w] : table_->handlers) watched = watched || w.signal == signal;
    }
    if (!watched) return false;
    std::weak_ptr<HandlerTable<Watch>> weak = table_;
    // Watchers are checked again when the task runs, so one cancelled in between is not called
    // even though raise returned true.
    executor_.post([weak, signal] {
        if (auto table = weak.lock()) {
            for (auto& w : handlersOf(table)) {
                if (w.signal == signal) w.fn();
            }
        }
    });
    return true;
}

}  // namespace fl::sim
