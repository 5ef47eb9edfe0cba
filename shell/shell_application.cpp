#include "shell_application.h"

#include "app/command_line.h"
#include "app/display_loss_shutdown.h"
#include "app/ferrowline_app.h"
#include "app/layered_bundle_info.h"
#include "linux/linux_platform.h"
#include "qt_alerts.h"
#include "qt_executor.h"
#include "qt_pasteboard.h"
#include "prompt_controller.h"
#include "display_watch.h"
#include "shell_controller.h"
#include "single_instance.h"
#include "tray_icon.h"
#include "notifications/app_permission_manager.h"
#include "notifications/issue_manager.h"
#include "notifications/notification_service.h"
#include "ui/issue_list.h"
#include "ui/menu_presentation.h"
#include "ui/shell_model.h"
#include "linux/url_scheme_registration.h"
#include "accessibility/target_manager.h"
#include "accessibility/unicode_text.h"
#include "window_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace fl::shell {

namespace fs = std::filesystem;

namespace {

fs::path envPath(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? fs::path(value) : fallback;
}

fs::path home() { return envPath("HOME", "/"); }
fs::path configHome() { return envPath("XDG_CONFIG_HOME", home() / ".config"); }
fs::path dataHome() { return envPath("XDG_DATA_HOME", home() / ".local/share"); }

fs::path userConfigurationFile() { return configHome() / "Ferrowline" / "config.json"; }

fs::path administratorConfigurationFile() {
#ifdef FL_TEST_HOOKS
    // Tests never touch /etc; a shipped program has no such switch, so no user can hand it an
    // "administrator" file of their own.
    if (const char* file = std::getenv("FERROWLINE_SYSTEM_CONFIG"); file && *file) return file;
#endif
    return "/etc/xdg/Ferrowline/config.json";
}

// Everything that lives while the application runs, in construction order.
class Shell {
public:
    Shell(QApplication& qapp, const CommandLine& commandLine, SingleInstance& instance)
        : qapp_(qapp),
          commandLine_(commandLine),
          instance_(instance),
          platform_(executor_),
          bundle_(platform_.bundle, userConfigurationFile(), administratorConfigurationFile(), commandLine.server),
          alerts_(executor_),
          ports_(portsWithShell()),
          prompts_(executor_),
          app_(FerrowlineApp::create(executor_, ports_, productOptions())),
          model_({executor_, app_->agentService().state(), app_->agentService().isAuthenticated(),
                  app_->permissionMonitor().axGranted(), *ports_.settings,
                  &app_->agentService().isProtectionDegraded()}),
          controller_(*app_, model_, executor_),
          tray_([this](const std::string& id) { onTrayAction(id); }, [this] { presentMainWindow(); }) {
        // On a Wayland session the log says which running apps are protected, and how.
        if (platform_.wayland) {
            TargetManager& targets = app_->targetManager();
            platform_.wayland->reportCoverage(
                [&targets](const std::string& name) { return targets.isMonitored(unicodeLowercased(normalizeAppName(name))); },
                [this](const std::string& line) { console_.print(line); });
        }
    }
    ~Shell() {
        if (platform_.wayland) platform_.wayland->keyTap.setCoverageReporter({});
    }

    int run();
    // From exit(): Qt's xcb plugin got to the broken connection first.
    void endIfDisplayLost();

private:
    Ports portsWithShell() {
        Ports p = platform_.ports();
        p.bundle = &bundle_;
        p.pasteboard = &pasteboard_;
        p.alerts = &alerts_;
        return p;
    }

    ProductOptions productOptions() {
        ProductOptions options;
        options.exitProcess = [this](int status) {
            // A new instance must find nobody to hand its request to.
            instance_.stopListening();
            qapp_.exit(status);
        };
        options.terminate = [this] { endApplication(); };
        options.prompts = &prompts_;
        options.secretShares = &prompts_;
        options.relaunchArguments = {"--replace"};
        if (commandLine_.server) {
            options.relaunchArguments.push_back("--server");
            options.relaunchArguments.push_back(*commandLine_.server);
        }
        return options;
    }

    void reportConfigurationProblems();
    void registerUrlHandler();
    void loadWindows();
    void handle(const CommandLine& request, bool firstStart);
    void onTrayAction(const std::string& id);
    void updateTray();
    void presentMainWindow() { WindowController::present(mainWindow_); }
    void waitForAgentToStop();
    // Leaves the event loop whatever is on screen; the stop sequence follows in `run`.
    void endApplication();
    [[noreturn]] void endForLostDisplay(const char* which);

    QApplication& qapp_;
    const CommandLine& commandLine_;
    SingleInstance& instance_;
    QtExecutor executor_;
    linux_port::LinuxPlatform platform_;
    LayeredBundleInfo bundle_;
    QtPasteboard pasteboard_;
    QtAlerts alerts_;
    Ports ports_;
    PromptController prompts_;
    std::unique_ptr<FerrowlineApp> app_;
    ui::ShellModel model_;
    ShellController controller_;
    TrayIcon tray_;
    QQmlApplicationEngine engine_;
    QQuickWindow* mainWindow_ = nullptr;
    NotificationAuthorizationStatus notificationState_ = NotificationAuthorizationStatus::authorized;
    bool canCheckForUpdates_ = false;
    bool keychainGranted_ = true;
    std::vector<AppIssue> issues_;
    std::vector<Subscription> subscriptions_;
    std::vector<Subscription> signals_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    StdoutConsole console_;
    std::unique_ptr<DisplayWatch> displayWatch_;
    std::unique_ptr<DisplayLossShutdown> displayLoss_;
    std::optional<int> displayExit_;
    std::atomic<bool> endingForLostDisplay_{false};
};

// The shell whose event loop runs, for the exit handler below; none outside `exec`.
std::atomic<Shell*> runningShell{nullptr};

// Qt's xcb plugin can still see the broken connection before the display watch does: when its
// source was already chosen to run in the same turn of the loop as the break. It then calls
// exit(1), and this does the display-loss ending from there instead (it never returns).
void endIfDisplayLostAtExit() {
    if (Shell* shell = runningShell.load()) shell->endIfDisplayLost();
}

void Shell::reportConfigurationProblems() {
    model_.setConfigurationProblems(bundle_.problems());
    for (const auto& problem : bundle_.problems()) {
        std::cout << "[Config] " << problem << std::endl;
        app_->localLog().log(problem, LogLevel::error, "Config");
    }
}

void Shell::registerUrlHandler() {
    if (linux_port::systemProvidesUrlHandler(ports_.bundle->executablePath())) return;
    const auto error = linux_port::registerUrlScheme(dataHome(), configHome(), "ferrowline", "ferrowline",
                                                     ports_.bundle->executablePath());
    if (error) app_->localLog().log("Cannot register the ferrowline: link handler: " + *error, LogLevel::error, "App");
}

void Shell::loadWindows() {
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/Main.qml")));
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/StatusHud.qml")));
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/PromptPanel.qml")));
    for (QObject* root : engine_.rootObjects()) {
        if (root->objectName() == QLatin1String("mainWindow")) mainWindow_ = qobject_cast<QQuickWindow*>(root);
    }
    QObject::connect(&controller_, &ShellController::showMainWindowRequested, &controller_, [this] { presentMainWindow(); });
    model_.setOnCloseMainWindow([this] { WindowController::dismiss(mainWindow_); });
}

void Shell::handle(const CommandLine& request, bool firstStart) {
    if (!request.urls.empty()) app_->appDelegate().applicationOpenURLs(request.urls);
    if (request.signIn) {
        if (app_->agentService().isAuthenticated().value()) {
            presentMainWindow();
        } else {
            app_->agentService().openLogin();
        }
    }
    // A plain start shows the dashboard, the running one's too when started again.
    if (request.urls.empty() && !request.signIn && (!firstStart || !commandLine_.replace)) presentMainWindow();
}

void Shell::onTrayAction(const std::string& id) {
    AgentService& agent = app_->agentService();
    if (id == "login") {
        agent.openLogin();
    } else if (id == "share") {
        app_->secretSharePresenter().showSecretShare(std::nullopt, true);
    } else if (id == "updates") {
        app_->updater().checkForUpdates();
    } else if (id == "logout") {
        agent.logout();
    } else if (id == "open") {
        presentMainWindow();
    } else if (id == "quit") {
        agent.stop(StopKind::normal);
        endApplication();
    } else if (id == "startStop") {
        controller_.startStop();
    } else if (id == "keychain") {
        if (auto token = app_->sessionToken(); token && !token->empty()) {
            agent.handleLogin(*token, std::nullopt, true);
        } else {
            agent.openLogin();
        }
    } else if (id.rfind("issue:", 0) == 0) {
        controller_.triggerIssue(QString::fromStdString(id.substr(6)));
    } else if (id == "banner") {
        (void)spawn(executor_, app_->permissionMonitor().requestNotificationPermission());
    }
}

void Shell::updateTray() {
    const ui::AgentView& view = model_.view();
    TrayContent content;
    content.status = ui::menuStatus(view);
    content.iconName = model_.trayIcon();
    content.iconColor = content.status.color;
    content.rows = ui::menuRows(view.authenticated, app_->automaticUpdateChecksEnabled(), canCheckForUpdates_);
    if (view.authenticated) {
        content.startStop = ui::startStopButton(view.state, !view.accessibilityTrusted);
        content.banner = ui::notificationBanner(notificationState_);
        content.keychainBanner = ui::keychainBanner(keychainGranted_, app_->sessionToken());
        for (const auto& issue : issues_) content.issues.emplace_back(issue.id, ui::issueMenuText(issue));
    }
    content.version = controller_.version().toStdString();
    tray_.update(content);
}

void Shell::endApplication() {
    // QApplication::quit() asks every window to close first and gives up when one refuses, as a
    // message box without an escape button does: a program told to end must not depend on that.
    alerts_.dismissAll();
    prompts_.dismissForExit();
    qapp_.exit(0);
}

void Shell::waitForAgentToStop() {
    // The engine is told to end on the way out; give it the moment it needs, no more.
    QElapsedTimer waited;
    waited.start();
    while (app_->agentService().state().value() != AgentState::stopped && waited.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Shell::endIfDisplayLost() {
    if (!displayWatch_ || !displayWatch_->toolkitConnectionBroken()) return;
    if (QThread::currentThread() != qapp_.thread()) return;
    endForLostDisplay("toolkit");
}

void Shell::endForLostDisplay(const char* which) {
    // Once: every connection breaks with the display, and exit() may come on top.
    if (endingForLostDisplay_.exchange(true)) {
        // The first caller ends the process.
        while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    // Whatever happens below, the program ends soon: a stop held up by the dead display must not
    // keep it alive.
    std::thread([] {
        std::this_thread::sleep_for(DisplayLossShutdown::DEADLINE + std::chrono::seconds(2));
        std::fflush(nullptr);
        _exit(DisplayLossShutdown::EXIT_STATUS);
    }).detach();
    displayLoss_ = std::make_unique<DisplayLossShutdown>(DisplayLossShutdown::Dependencies{
        executor_, console_, app_->localLog(), app_->agentService(), [this] { app_->removeSecretFiles(); },
        [this] { return app_->isIdle(); },
        [this](int status) { displayExit_ = status; }});
    // Posted, so that it runs once the executor has left the event loop and what the stop defers
    // stays with the executor.
    executor_.post([this, which] { displayLoss_->displayLost(which); });
    executor_.runWithoutEventLoop([this] { return displayExit_.has_value(); },
                                  executor_.now() + DisplayLossShutdown::DEADLINE + std::chrono::seconds(1));
    // A new instance must find nobody to hand its request to.
    instance_.stopListening();
    std::cout.flush();
    std::fflush(nullptr);
    // Not exit(): the toolkit's clean-up would talk to the display that is gone.
    _exit(displayExit_.value_or(DisplayLossShutdown::EXIT_STATUS));
}

int Shell::run() {
    ShellController::setInstance(&controller_);
    PromptController::setInstance(&prompts_);
    prompts_.attach({executor_, *ports_.accessibility, *ports_.workspace, *ports_.screens, *ports_.settings,
                     app_->notificationScheduler(), app_->secretSharing()});
    reportConfigurationProblems();
    registerUrlHandler();

    std::weak_ptr<bool> alive = alive_;
    app_->agentService().setOnStatusChange([this, alive](std::optional<AgentStatus> status) {
        executor_.post([this, alive, status] {
            if (!alive.lock()) return;
            if (status) {
                controller_.showStatus(status->message, status->isLoading);
            } else {
                controller_.hideStatus();
            }
        });
    });
    model_.setOnChange([this] {
        emit controller_.changed();
        updateTray();
    });
    subscriptions_.push_back(app_->agentService().notificationState().subscribe(
        [this](const NotificationAuthorizationStatus& s) {
            notificationState_ = s;
            updateTray();
        }));
    subscriptions_.push_back(app_->agentService().keychainPermissionGranted().subscribe([this](const bool& granted) {
        keychainGranted_ = granted;
        updateTray();
    }));
    subscriptions_.push_back(app_->recentIncidents().subscribe(
        [this](const std::vector<Incident>& incidents) { controller_.setIncidents(incidents); }));
    subscriptions_.push_back(app_->allowList().values().subscribe(
        [this](const std::vector<AllowedValue>& values) { controller_.setAllowedValues(values); }));
    subscriptions_.push_back(app_->issueManager().issues().subscribe([this](const std::vector<AppIssue>& issues) {
        issues_ = issues;
        controller_.setIssues(issues);
        updateTray();
    }));
    // A click on a notification's body brings the dashboard up.
    app_->notificationService().setOnActivate([this] { presentMainWindow(); });
    subscriptions_.push_back(app_->updater().observeCanCheckForUpdates([this](bool can) {
        canCheckForUpdates_ = can;
        updateTray();
    }));
    for (ProcessSignal s : {ProcessSignal::terminate, ProcessSignal::interrupt, ProcessSignal::hangup})
        signals_.push_back(ports_.signalWatcher->watch(s, [this] { endApplication(); }));
    QObject::connect(&instance_, &SingleInstance::requestReceived, &controller_, [this](const QByteArray& payload) {
        if (auto request = CommandLine::fromForwarded(payload.toStdString())) handle(*request, false);
    });

    displayWatch_ = std::make_unique<DisplayWatch>([this](const char* which) { endForLostDisplay(which); });
    loadWindows();
    if (!mainWindow_) {
        std::cerr << "ferrowline: the main window could not be loaded" << std::endl;
        return 1;
    }
    updateTray();
    // GNOME, for one, has no tray without an extension: then the main window is the only way in.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        std::cout << "[App] No system tray on this desktop: Ferrowline is reached through its main window." << std::endl;
    app_->appDelegate().applicationDidFinishLaunching();
    executor_.post([this, alive] {
        if (alive.lock()) handle(commandLine_, true);
    });

    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(endIfDisplayLostAtExit); });
    runningShell.store(this);
    const int status = qapp_.exec();
    runningShell.store(nullptr);
    app_->appDelegate().applicationWillTerminate();
    waitForAgentToStop();
    // Nothing sweeps them once this process is gone: a rewritten command not run yet would leave its
    // secret on disk until the next start.
    app_->removeSecretFiles();
    return status;
}

}  // namespace

int runApplication(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const CommandLine commandLine = CommandLine::parse(arguments);
    if (commandLine.error) {
        std::cerr << "ferrowline: " << *commandLine.error << "\n" << CommandLine::USAGE;
        return 2;
    }
    if (commandLine.help) {
        std::cout << CommandLine::USAGE;
        return 0;
    }
    if (commandLine.version) {
        std::cout << "ferrowline " << FL_VERSION << "\n";
        return 0;
    }

    QApplication::setApplicationName(QStringLiteral("Ferrowline"));
    QApplication::setOrganizationName(QStringLiteral("Ferrowline"));
    QApplication::setDesktopFileName(QStringLiteral("ferrowline"));
    QApplication qapp(argc, argv);
    qapp.setQuitOnLastWindowClosed(false);
    // One bundled family everywhere, so that every desktop (and every screenshot) draws the same.
    qapp.setFont(QFont(QStringLiteral("DejaVu Sans"), 10));

    QString folderError;
    const auto folder = SingleInstance::privateFolder(&folderError);
    if (!folder) {
        std::cerr << "ferrowline: " << folderError.toStdString() << std::endl;
        return 1;
    }
    auto* instance = new SingleInstance(*folder, &qapp);
    switch (instance->claim(QByteArray::fromStdString(commandLine.forwarded()), commandLine.replace)) {
        case SingleInstance::Role::forwarded: return 0;
        case SingleInstance::Role::failed:
            std::cerr << "ferrowline: " << instance->error().toStdString() << std::endl;
            return 1;
        case SingleInstance::Role::primary: break;
    }
    Shell shell(qapp, commandLine, *instance);
    return shell.run();
}

}  // namespace fl::shell
