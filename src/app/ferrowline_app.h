#pragma once

#include "agent/agent_service.h"
#include "app/app_delegate.h"
#include "app/deep_link_handler.h"
#include "app/sign_in_states.h"
#include "decision/prompt_presenter.h"
#include "diagnostics/local_logger.h"
#include "incidents/recent_incident_manager.h"
#include "interception/secret_share_presenter.h"
#include "policy/allow_list_manager.h"
#include "ports/login_item.h"
#include "ports/ports.h"
#include "runtime/console.h"
#include "secure_share/secure_secret_sharing.h"
#include "agent/notification_scheduling.h"

#include <functional>
#include <memory>

namespace fl {

class ModelStatusView;
class AppPermissionManager;
class ExtensionInstallerService;
class IssueManager;
class NotificationService;

// What the application object needs besides the agent's own dependencies.
struct AppDependencies {
    AgentServiceDeps agent;
    LoginItem& loginItem;
    LocalLogger& localLog;
    // Installs the self-relaunch signal handler; empty until that component exists.
    std::function<void()> installUpdateSignalHandler;
};

// What the caller of `create` may supply in place of the product's own choices: the desktop
// shell brings its windows, an end-to-end test a scripted prompt.
struct ProductOptions {
    // Where the detection engine is started; the platform's launcher when absent.
    ProcessLauncher* engineLauncher = nullptr;
    // The violation prompt and the secure-link window; stand-ins that say so when absent.
    PromptPresenter* prompts = nullptr;
    SecretSharePresenter* secretShares = nullptr;
    // Policy and monitored-app configuration; the product's own sync services when absent.
    PoliciesServicing* policies = nullptr;
    TargetServicing* targets = nullptr;
    // Where console lines go; standard output when absent.
    Console* console = nullptr;
    // Ends the process after the fatal alert; std::exit when absent.
    std::function<void(int)> exitProcess;
    // Ends the application the normal way (the agent stops on the way out); used by the
    // self-relaunch, which does nothing more than start the new instance when absent.
    std::function<void()> terminate;
    // The arguments a relaunched instance gets (without the program name).
    std::vector<std::string> relaunchArguments;
};

// The composition root: it holds every process-wide instance. `create` builds the product's
// world; tests hand every dependency to the constructor and get a fresh world each time.
class FerrowlineApp {
public:
    // The product on `main` (the application's event loop) over the desktop's `ports`, which the
    // caller keeps alive for the application's whole life. Throws std::invalid_argument naming a
    // port the product uses that is missing. Uses the real classes that exist and says on the
    // console which stand-ins remain.
    static std::unique_ptr<FerrowlineApp> create(Executor& main, Ports ports, ProductOptions options = {});

    explicit FerrowlineApp(AppDependencies deps);
    ~FerrowlineApp();
    FerrowlineApp(const FerrowlineApp&) = delete;
    FerrowlineApp& operator=(const FerrowlineApp&) = delete;

    AgentService& agentService() { return *agent_; }
    const std::shared_ptr<AgentService>& agentServicePtr() const { return agent_; }
    AppDelegate& appDelegate() { return delegate_; }
    DeepLinkHandler& deepLinks() { return deepLinks_; }
    AppEvents& events() { return events_; }
    // The shared monitored-app registry and policies (set by the configuration services).
    TargetManager& targetManager() { return targets_; }
    PolicyManager& policyManager() { return policies_; }
    // True once the agent is stopped, none of its tasks runs and the engine process it started
    // has exited: nothing the product began will call back on the main executor any more, so
    // the product can be released.
    bool isIdle();
    // The values this agent put into the sign-in pages it opened.
    SignInStates& signInStates() { return signInStates_; }

    // What the windows need from the product; only on an application built by `create`.
    Ports& ports();
    AppPermissionManager& permissionMonitor();
    // The problems the main window and the tray menu list, and what their buttons reach.
    IssueManager& issueManager();
    NotificationService& notificationService();
    ExtensionInstallerService& extensionInstaller();
    Updater& updater();
    LocalLogger& localLog();
    // The session token the agent holds (the keychain banner's check).
    std::optional<std::string> sessionToken();
    // The dashboard's timeline: the latest incidents of this run, oldest first.
    RecentIncidentManager& recentIncidents();
    // The values the user let through ("Proceed Anyway"), listed on the main window to take back.
    AllowListManager& allowList();
    SecretSharePresenter& secretSharePresenter();
    // What the prompt windows need: one-time links over the product's API client (the link also
    // goes to the clipboard), and the notifications of the one-time tips.
    SecureSecretSharing& secretSharing();
    NotificationScheduling& notificationScheduler();
    bool automaticUpdateChecksEnabled();
    // Deletes the temporary secret files of rewritten commands that were not run yet.
    void removeSecretFiles();
    // The button of an issue this application raised (the ignored sign-in link's "Sign In"
    // starts a sign-in of the user's own); false for any other issue.
    bool handleIssueAction(const AppIssue& issue);
    // Starts the self-relaunch now (the menu's and the keychain helper's way).
    void relaunch(const std::string& reason);
    // The model's status for the main window; nothing when built from given dependencies.
    ModelStatusView* modelStatus();

private:
    struct Product;
    FerrowlineApp(std::unique_ptr<Product> product, AppDependencies deps);

    // Set only by `create`: the objects the product owns. Declared first so it goes last.
    std::unique_ptr<Product> product_;
    AppEvents& events_;
    TargetManager& targets_;
    PolicyManager& policies_;
    SignInStates signInStates_;
    std::shared_ptr<AgentService> agent_;
    DeepLinkHandler deepLinks_;
    AppDelegate delegate_;
};

}  // namespace fl
