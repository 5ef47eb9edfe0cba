/*
 * Shared setup for the notification tests. One virtual executor drives the simulated platform and
 * the issue manager, while the console, the event recorder and the settings opener capture what
 * the code under test does. The run helpers spawn a task, run the executor until idle, then take
 * its result, so a test sees the effects of one awaited call before its next line.
 */
#pragma once

#include "agent/app_events.h"
#include "notifications/issue_manager.h"
#include "notifications/settings_opener.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <string>
#include <vector>

namespace fl::test {

// Records the in-process events that were posted, by name.
class RecordingEvents : public AppEvents {
public:
    // Keeps only the event name; the JSON payload is dropped.
    void post(std::string_view name, const nlohmann::json&) override { posted.emplace_back(name); }
    // Returns an empty Subscription and keeps no handler, so subscribers here never receive
    // events.
    Subscription subscribe(std::string_view, Handler) override { return Subscription(); }
    std::vector<std::string> posted;
};

// The virtual desktop, its clock and what every notification component shares.
struct NotificationsWorld {
    // Base URL for the settings opener's fallback, which appends a help path such as
    // "/help/accessibility".
    static constexpr const char* SERVER = "http://127.0.0.1:8787";

    VirtualExecutor ex;
    sim::SimPlatform platform{ex};
    CapturingConsole console;
    RecordingEvents events;
    IssueManager issues{ex};
    SettingsOpener opener{&platform.settingsPanes, platform.workspace, SERVER};

    template <typename T>
    T run(Task<T> task) {
        auto h = spawn(ex, std::move(task));
        ex.runUntilIdle();
        return h.get();
    }
    void run(Task<void> task) {
        auto h = spawn(ex, std::move(task));
        ex.runUntilIdle();
        h.get();
    }
    std::vector<std::string> openedURLs() const {
        std::vector<std::string> out;
        // Keeps only each opened target, which makes comparison with a plain list of URLs easy.
        for (const auto& o : platform.workspace.openedURLs()) out.push_back(o.target);
        return out;
    }
};

}  // namespace fl::test
