#pragma once

#include "agent_world.h"
#include "app/ferrowline_app.h"
#include "app/notification_hub.h"

#include <fstream>
#include <sstream>

namespace fl::testing {

// What `log` has written to its file so far.
inline std::string writtenLog(LocalLogger& log) {
    log.flush();
    std::ifstream in(log.logFileURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The application object over the agent's fakes and the sim desktop, with the real in-process
// notification centre and a real local log in the test's private folder.
struct AppWorld : AgentWorld {
    NotificationHub hub;
    LocalLogger localLog{LocalLogger::directoryIn(sim.paths.root() / "data")};
    int signalHandlerInstalls = 0;
    std::unique_ptr<FerrowlineApp> app;

    FerrowlineApp& build() {
        app = std::make_unique<FerrowlineApp>(AppDependencies{
            AgentServiceDeps{ex, background, console, sim.accessibility, sim.workspace, sim.settings,
                             sim.managedSettings, sim.alerts, sim.notifications, hub, targets, policyManager, runs,
                             engine, checker, statusSync, rules, allowList, policies, targetService, extension, session,
                             tokens, permissions, notifications, waker, backend, restart, TEST_LOGIN_URL},
            sim.loginItem, localLog, [this] { ++signalHandlerInstalls; }});
        agent = app->agentServicePtr();
        ex.runUntilIdle();
        return *app;
    }

    std::string logFile() { return writtenLog(localLog); }
};

}  // namespace fl::testing
