/*
 * Builds each Linux port as a member and hands out pointers to them as a Ports table. A single
 * InjectionLedger is shared by the input tap and the injector, so the tap can recognise events
 * this process injected. In a Wayland session a WaylandInput is built on top of the X tap,
 * injector, workspace and accessibility, and ports() hands out its versions of those four instead.
 */
#include "linux_platform.h"

namespace fl::linux_port {

LinuxPlatform::LinuxPlatform(Executor& mainExecutor, LinuxPlatformOptions options)
    : executor(mainExecutor),
      ledger(std::make_shared<InjectionLedger>()),
      inputTap(ledger),
      injector(ledger),
      workspace(mainExecutor),
      notifications(mainExecutor),
      settings(LinuxSettings::defaultFile()),
      managedSettings(options.managedSettingsFile),
      bundle(LinuxBundleInfo::forRunningExecutable()),
      processLauncher(mainExecutor),
      signals(mainExecutor),
      fileWatcher(mainExecutor),
      loginItem(LinuxLoginItem::defaultEntryFile(), LinuxBundleInfo::forRunningExecutable().executablePath()),
      crossProcess(mainExecutor),
      submissionListener(mainExecutor) {
    // Built in the body, after all the members it is given, because it holds references to them.
    if (currentSessionType() == SessionType::wayland) wayland = std::make_unique<WaylandInput>(mainExecutor, inputTap, injector, workspace, accessibility);
}

// The pointers point into this object, so they stay valid only as long as the platform lives; the
// others are the same in either session type.
Ports LinuxPlatform::ports() {
    Ports p;
    p.inputTap = &inputTap;
    p.inputInjector = &injector;
    if (wayland) {
        p.inputTap = &wayland->tap;
        p.inputInjector = &wayland->injector;
    }
    p.accessibility = wayland ? static_cast<Accessibility*>(&wayland->accessibility) : &accessibility;
    p.workspace = wayland ? static_cast<Workspace*>(&wayland->workspace) : &workspace;
    p.screens = &screens;
    p.keychain = &keychain;
    p.notifications = &notifications;
    p.settings = &settings;
    p.managedSettings = &managedSettings;
    p.bundle = &bundle;
    p.paths = &paths;
    p.processLauncher = &processLauncher;
    p.processInfo = &processInfo;
    p.signalWatcher = &signals;
    p.fileWatcher = &fileWatcher;
    p.loginItem = &loginItem;
    p.networkInfo = &network;
    p.systemLog = &systemLog;
    p.crossProcessSignal = &crossProcess;
    p.settingsPanes = &settingsPanes;
    p.processTable = &processTable;
    p.submissionListener = &submissionListener;
    return p;
}

}  // namespace fl::linux_port
