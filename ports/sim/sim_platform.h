#pragma once

#include "ports/ports.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_environment.h"
#include "sim/sim_input_injector.h"
#include "sim/sim_input_tap.h"
#include "sim/sim_keychain.h"
#include "sim/sim_notification_center.h"
#include "sim/sim_pasteboard.h"
#include "sim/sim_preferences.h"
#include "sim/sim_process_launcher.h"
#include "sim/sim_relay.h"
#include "sim/sim_services.h"
#include "sim/sim_workspace.h"

namespace fl::sim {

// Every port of the virtual desktop, built around one main executor (a VirtualExecutor in unit
// tests). Declare the executor before the platform so the platform goes first.
class SimPlatform {
public:
    explicit SimPlatform(Executor& mainExecutor, TapDelivery delivery = TapDelivery::synchronous);
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    Ports ports();

    Executor& executor;
    SimPaths paths;  // first: the bundle folder lives inside it
    SimDesktop desktop;
    SimInputTap inputTap;
    SimInputInjector injector;
    SimAccessibility accessibility;
    SimWorkspace workspace;
    SimScreens screens;
    SimKeychain keychain;
    SimNotificationCenter notifications;
    SimPasteboard pasteboard;
    SimSettings settings;
    SimManagedSettings managedSettings;
    SimBundleInfo bundle;
    SimProcessLauncher processLauncher;
    SimProcessInfo processInfo;
    SimSignalWatcher signals;
    SimFileWatcher fileWatcher;
    SimLoginItem loginItem;
    SimAlerts alerts;
    SimNetworkInfo network;
    SimSystemLog systemLog;
    SimCrossProcessSignal crossProcess;
    SimUpdater updater;
    SimSettingsPanes settingsPanes;
    SimProcessTable processTable;
    SimSubmissionListener submissionListener{executor};
};

}  // namespace fl::sim
