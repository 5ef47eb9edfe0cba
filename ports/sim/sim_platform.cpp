/*
 * Wires every simulated port to one main executor and one virtual desktop, then hands them out as
 * a Ports table of pointers to this platform's members.
 */
#include "sim/sim_platform.h"

namespace fl::sim {

// Members initialize in the header's declaration order, not this list's; bundle reads
// paths.root(), so paths must stay declared before bundle.
SimPlatform::SimPlatform(Executor& mainExecutor, TapDelivery delivery)
    : executor(mainExecutor),
      desktop(mainExecutor),
      inputTap(delivery),
      injector(desktop),
      accessibility(desktop),
      workspace(desktop),
      notifications(desktop),
      bundle(paths.root() / "Ferrowline"),
      processLauncher(mainExecutor),
      processInfo(desktop.selfPid()),
      signals(mainExecutor),
      fileWatcher(mainExecutor),
      alerts(mainExecutor),
      crossProcess(mainExecutor),
      updater(mainExecutor) {
    // Done in the body, after every member is constructed, so the desktop is handed fully built
    // objects.
    desktop.attachTap(&inputTap);
    desktop.attachPasteboard(&pasteboard);
}

// Every pointer refers to a member, so the returned Ports is valid only while this platform lives;
// copying is deleted, so the addresses never move.
Ports SimPlatform::ports() {
    Ports p;
    p.inputTap = &inputTap;
    p.inputInjector = &injector;
    p.accessibility = &accessibility;
    p.workspace = &workspace;
    p.screens = &screens;
    p.keychain = &keychain;
    p.notifications = &notifications;
    p.pasteboard = &pasteboard;
    p.settings = &settings;
    p.managedSettings = &managedSettings;
    p.bundle = &bundle;
    p.paths = &paths;
    p.processLauncher = &processLauncher;
    p.processInfo = &processInfo;
    p.signalWatcher = &signals;
    p.fileWatcher = &fileWatcher;
    p.loginItem = &loginItem;
    p.alerts = &alerts;
    p.networkInfo = &network;
    p.systemLog = &systemLog;
    p.crossProcessSignal = &crossProcess;
    p.updater = &updater;
    p.settingsPanes = &settingsPanes;
    p.processTable = &processTable;
    p.submissionListener = &submissionListener;
    return p;
}

}  // namespace fl::sim
