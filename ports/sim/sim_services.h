#pragma once

#include "ports/alerts.h"
#include "ports/cross_process_signal.h"
#include "ports/file_watcher.h"
#include "ports/login_item.h"
#include "ports/settings_panes.h"
#include "ports/signal_watcher.h"
#include "ports/updater.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fl {
class Executor;
}

namespace fl::sim {

// Callbacks registered under an id; removable through a Subscription that may outlive the owner.
template <typename Fn>
struct HandlerTable {
    std::mutex mutex;
    int next = 1;
    std::map<int, Fn> handlers;
};

// Alerts stay open until the test answers them, unless an answer was scripted for their title.
// Answers reach the caller on the main executor.
class SimAlerts : public Alerts {
public:
    explicit SimAlerts(Executor& executor) : executor_(executor) {}

    AlertId show(const AlertRequest& request, std::function<void(AlertAnswer)> onAnswer) override;
    void setAccessoryText(AlertId alert, const std::string& text) override;
    void close(AlertId alert, AlertAnswer answer) override;

    // The next alert with this title (any title when empty) is answered with `button` at once.
    void scriptAnswer(const std::string& title, int button);
    // The user clicks a button; false when the alert is not open.
    bool answer(AlertId alert, int button);

    struct Shown {
        AlertId id;
        AlertRequest request;
        std::vector<std::string> accessoryTexts;  // every text set while open, in order
        std::optional<AlertAnswer> answer;
    };
    std::vector<Shown> shown() const;
    std::optional<Shown> last() const;
    std::vector<AlertId> openAlerts() const;

private:
    bool finish(AlertId alert, AlertAnswer answer);

    Executor& executor_;
    mutable std::mutex mutex_;
    AlertId next_ = 1;
    std::vector<Shown> shown_;
    std::map<AlertId, std::function<void(AlertAnswer)>> open_;
    std::deque<std::pair<std::string, int>> scripted_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Watches real paths (they must exist), but changes are reported only when the test triggers them.
class SimFileWatcher : public FileWatcher {
public:
    explicit SimFileWatcher(Executor& executor) : executor_(executor) {}

    std::optional<Subscription> watch(const std::filesystem::path& path, FileEventMask events,
                                      std::function<void(FileEventMask)> onChange) override;

    // Reports `events` to the watchers of `path` (those asking for any of them), on the executor.
    void trigger(const std::filesystem::path& path, FileEventMask events);
    void failWatching(const std::filesystem::path& path, bool fail = true);
    int watcherCount(const std::filesystem::path& path) const;

private:
    struct Watch {
        std::filesystem::path path;
        FileEventMask mask;
        std::function<void(FileEventMask)> onChange;
    };
    Executor& executor_;
    std::shared_ptr<HandlerTable<Watch>> table_ = std::make_shared<HandlerTable<Watch>>();
    std::mutex mutex_;
    std::vector<std::filesystem::path> failing_;
};

// The desktop's settings pages: records what was opened; a desktop without them answers false.
class SimSettingsPanes : public SettingsPanes {
public:
    bool open(SettingsPane pane) override {
        std::lock_guard lock(mutex_);
        if (!available_) return false;
        opened_.push_back(pane);
        return true;
    }
    void setAvailable(bool available) {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    std::vector<SettingsPane> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    std::vector<SettingsPane> opened_;
};

class SimLoginItem : public LoginItem {
public:
    std::optional<PortError> registerApp() override;
    std::optional<PortError> unregisterApp() override;
    LoginItemStatus status() override;

    void setStatus(LoginItemStatus status);
    void failNextRegistration(PortError error);
    int registrationAttempts() const;

private:
    mutable std::mutex mutex_;
    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    std::optional<PortError> nextError_;
    int attempts_ = 0;
};

class SimCrossProcessSignal : public CrossProcessSignal {
public:
    explicit SimCrossProcessSignal(Executor& executor) : executor_(executor) {}

    void post(const std::string& name) override;
    Subscription observe(const std::string& name, std::function<void()> onSignal) override;

    // Another process posts.
    void postFromOtherProcess(const std::string& name);
    std::vector<std::string> posted() const;

private:
    struct Observer {
        std::string name;
        std::function<void()> fn;
    };
    void deliver(const std::string& name);

    Executor& executor_;
    std::shared_ptr<HandlerTable<Observer>> table_ = std::make_shared<HandlerTable<Observer>>();
    mutable std::mutex mutex_;
    std::vector<std::string> posted_;
};

class SimUpdater : public Updater {
public:
    explicit SimUpdater(Executor& executor) : executor_(executor) {}

    void startUpdater() override;
    Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) override;
    void checkForUpdates() override;
    void setAbortHandler(std::function<void(const PortError&)> onAbort) override;
    std::string errorDomain() override { return "SimUpdater"; }
    std::string automaticChecksKey() override { return "AutomaticUpdateChecks"; }

    void setCanCheck(bool canCheck);
    // The updater gives up on an update with this error (delivered on the executor).
    void simulateAbort(PortError error);
    bool started() const;
    int checkCount() const;

private:
    Executor& executor_;
    std::shared_ptr<HandlerTable<std::function<void(bool)>>> table_ =
        std::make_shared<HandlerTable<std::function<void(bool)>>>();
    mutable std::mutex mutex_;
    bool canCheck_ = false;
    bool started_ = false;
    int checks_ = 0;
    std::function<void(const PortError&)> onAbort_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SimSignalWatcher : public SignalWatcher {
public:
    explicit SimSignalWatcher(Executor& executor) : executor_(executor) {}

    Subscription watch(ProcessSignal signal, std::function<void()> onSignal) override;

    // The signal arrives. True when someone watches it (callbacks run on the executor); false
    // when it would have had its default effect.
    bool raise(ProcessSignal signal);

private:
    struct Watch {
        ProcessSignal signal;
        std::function<void()> fn;
    };
    Executor& executor_;
    std::shared_ptr<HandlerTable<Watch>> table_ = std::make_shared<HandlerTable<Watch>>();
};

}  // namespace fl::sim
