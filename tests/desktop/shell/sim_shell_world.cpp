/*
 * Builds a simulated platform, creates the real app over it, and sets up the shell model and
 * controller on top. The controller is registered as the shell's instance, so the QML that load()
 * brings in binds to it, and every model change is turned into the controller's changed signal.
 */
#include "sim_shell_world.h"

#include <QUrl>

namespace fl::shell_test {

SimShellWorld::SimShellWorld(AgentState initialState, bool signedIn,
                             const std::function<void(sim::SimPlatform&)>& prepare)
    : state(executor, initialState), authenticated(executor, signedIn) {
    // The bundle values are set before `prepare`, so a test's `prepare` can override them. prepare
    // runs before the app is created, so the app sees its changes.
    platform.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
    platform.bundle.setInfo("CFBundleShortVersionString", SettingValue(std::string("0.1.0")));
    platform.bundle.setInfo("CFBundleVersion", SettingValue(std::string("0.1.0")));
    // 61 * 1048576 gives 63,963,136 bytes, that is, 61 MiB.
    platform.processInfo.setUsage(2.5, 61 * 1048576ull);
    if (prepare) prepare(platform);
    ProductOptions options;
    options.console = &console;
    // A no-op, so the app cannot end the test process.
    options.exitProcess = [](int) {};
    app = FerrowlineApp::create(executor, platform.ports(), std::move(options));
    model = std::make_unique<ui::ShellModel>(ui::ShellModel::Sources{executor, state, authenticated, trusted, platform.settings});
    controller = std::make_unique<shell::ShellController>(*app, *model, executor);
    shell::ShellController::setInstance(controller.get());
    // The model's changes reach QML only through this signal, so it must be wired before any
    // window is loaded.
    model->setOnChange([this] { emit controller->changed(); });
}

QQuickWindow* SimShellWorld::load(const char* file, const char* objectName) {
    // Each call loads another file into the same engine. The search below covers every root object
    // loaded so far, and gives nullptr when none has the name or the object is not a QQuickWindow.
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Ferrowline/qml/") + QString::fromUtf8(file)));
    for (QObject* root : engine.rootObjects())
        if (root->objectName() == QLatin1String(objectName)) return qobject_cast<QQuickWindow*>(root);
    return nullptr;
}

}  // namespace fl::shell_test
