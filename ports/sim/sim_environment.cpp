/*
 * Simulated environment ports for tests: a private temporary folder tree, process facts and
 * network state that tests set, and a log that keeps every entry. Each object guards its own state
 * with its own mutex, so tests may change values while the core reads them from other threads.
 * Network monitors live in a separately shared State, so a Subscription stays usable after its
 * SimNetworkInfo is gone. Network callbacks always run with no lock held.
 */
#include "sim/sim_environment.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fl::sim {

SimPaths::SimPaths() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates that folder, so
    // two tests never share a tree.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrowline-sim-XXXXXX").string();
    // Throwing here means no object exists, so the destructor never runs on a half-made tree.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("sim: cannot create a temporary folder");
    root_ = tmpl;
    // Creating application support also creates home/ and home/.local above it.
    std::filesystem::create_directories(applicationSupportDirectory());
    std::filesystem::create_directories(temporaryDirectory());
}

SimPaths::~SimPaths() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::uint32_t SimProcessInfo::realUserId() {
    std::lock_guard lock(mutex_);
    return uid_;
}

std::map<std::string, std::string> SimProcessInfo::environment() {
    std::lock_guard lock(mutex_);
    return env_;
}

std::vector<std::string> SimProcessInfo::arguments() {
    std::lock_guard lock(mutex_);
    return args_;
}

std::string SimProcessInfo::operatingSystemVersion() { return "Sim OS 1.0"; }
std::string SimProcessInfo::platformName() { return "Sim"; }

std::optional<double> SimProcessInfo::cpuUsagePercent() {
    std::lock_guard lock(mutex_);
    return cpu_;
}

std::optional<std::uint64_t> SimProcessInfo::residentMemoryBytes() {
    std::lock_guard lock(mutex_);
    return resident_;
}

void SimProcessInfo::setEnvironment(std::map<std::string, std::string> env) {
    std::lock_guard lock(mutex_);
    env_ = std::move(env);
}

void SimProcessInfo::setArguments(std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    args_ = std::move(args);
}

void SimProcessInfo::setUsage(std::optional<double> cpuPercent, std::optional<std::uint64_t> residentBytes) {
    std::lock_guard lock(mutex_);
    cpu_ = cpuPercent;
    resident_ = residentBytes;
}

// The path and the silent flag are read under mutex_ and the handler is registered under the State
// mutex. The first report is made after both locks are released, so the handler may call back into
// this object.
Subscription SimNetworkInfo::monitorPath(std::function<void(const NetworkPath&)> onUpdate) {
    NetworkPath now;
    bool silent;
    {
        std::lock_guard lock(mutex_);
        now = path_;
        silent = silent_;
    }
    int id;
    {
        std::lock_guard lock(state_->mutex);
        // Ids start at 1 and only grow, so an erased id is never handed to a later monitor.
        id = state_->next++;
        state_->monitors[id] = onUpdate;
    }
    if (!silent) onUpdate(now);
    // A weak handle makes cancelling after the SimNetworkInfo is destroyed a no-op instead of a
    // touch of freed state.
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, id] {
        if (auto st = weak.lock()) {
            std::lock_guard lock(st->mutex);
            st->monitors.erase(id);
        }
    });
}

std::optional<std::string> SimNetworkInfo::currentWifiName() {
    std::lock_guard lock(mutex_);
    return wifi_;
}

void SimNetworkInfo::setPath(NetworkPath path) {
    bool silent;
    {
        std::lock_guard lock(mutex_);
        path_ = path;
        silent = silent_;
    }
    // While silent the new path is still stored, so a monitor added after unsilencing reports it.
    if (silent) return;
    std::vector<std::function<void(const NetworkPath&)>> monitors;
    {
        std::lock_guard lock(state_->mutex);
        // Handlers are copied under the lock and called after it is released, so one may subscribe
        // or cancel during the loop; a monitor cancelled after the copy still gets this one
        // update.
        for (auto& [id, m] : state_->monitors) monitors.push_back(m);
    }
    for (auto& m : monitors) m(path);
}

void SimNetworkInfo::setWifiName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    wifi_ = std::move(name);
}

void SimNetworkInfo::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

int SimNetworkInfo::activeMonitors() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->monitors.size());
}

void SimSystemLog::write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
                         const std::string& message) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{subsystem, category, level, message});
}

std::vector<SimSystemLog::Entry> SimSystemLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace fl::sim
