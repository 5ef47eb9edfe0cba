#pragma once

#include "agent/agent_service.h"
#include "app/app_delegate.h"
#include "app/deep_link_handler.h"
#include "diagnostics/local_logger.h"
#include "ports/login_item.h"

#include <functional>
#include <memory>

namespace fl {

// What the application object needs besides the agent's own dependencies.
struct AppDependencies {
    AgentServiceDeps agent;
    LoginItem& loginItem;
    LocalLogger& localLog;
    // Installs the self-relaunch signal handler; empty until that component exists.
    std::function<void()> installUpdateSignalHandler;
};

// The composition root: it holds every process-wide instance. `create` builds the product's
// world; tests hand every dependency to the constructor and get a fresh world each time.
class FerrowlineApp {
public:
    // The product on `main` (the application's event loop). Uses the real classes that exist and
    // says on the console which stand-ins remain.
    static std::unique_ptr<FerrowlineApp> create(Executor& main);

    explicit FerrowlineApp(AppDependencies deps);
    ~FerrowlineApp();
    FerrowlineApp(const FerrowlineApp&) = delete;
    FerrowlineApp& operator=(const FerrowlineApp&) = delete;

    AgentService& agentService() { return *agent_; }
    const std::shared_ptr<AgentService>& agentServicePtr() const { return agent_; }
    AppDelegate& appDelegate() { return delegate_; }
    DeepLinkHandler& deepLinks() { return deepLinks_; }
    AppEvents& events() { return events_; }

private:
    struct Product;
    FerrowlineApp(std::unique_ptr<Product> product, AppDependencies deps);

    // Set only by `create`: the objects the product owns. Declared first so it goes last.
    std::unique_ptr<Product> product_;
    AppEvents& events_;
    std::shared_ptr<AgentService> agent_;
    DeepLinkHandler deepLinks_;
    AppDelegate delegate_;
};

}  // namespace fl
