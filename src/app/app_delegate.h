#pragma once

#include "agent/agent_service.h"
#include "app/deep_link_handler.h"
#include "diagnostics/local_logger.h"
#include "ports/login_item.h"
#include "runtime/console.h"

#include <functional>
#include <string>
#include <vector>

namespace fl {

// The three application events the agent needs from the desktop: launch finished, URLs opened,
// and termination.
class AppDelegate {
public:
    // `installUpdateSignalHandler` installs the self-relaunch signal handler; empty until that
    // component exists.
    AppDelegate(LoginItem& loginItem, LocalLogger& localLog, Console& console, DeepLinkHandler& deepLinks,
                AgentService& agent, std::function<void()> installUpdateSignalHandler);

    void applicationDidFinishLaunching();
    void applicationOpenURLs(const std::vector<std::string>& urls);
    void applicationWillTerminate();

    // "Error Domain=<domain> Code=<code> \"<description>\"", the way the platform prints an error.
    static std::string describe(const PortError& error);

private:
    void registerLoginItem();

    LoginItem& loginItem_;
    LocalLogger& localLog_;
    Console& console_;
    DeepLinkHandler& deepLinks_;
    AgentService& agent_;
    std::function<void()> installUpdateSignalHandler_;
};

}  // namespace fl
