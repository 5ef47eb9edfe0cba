#pragma once

#include "ports/accessibility.h"
#include "ports/alerts.h"
#include "ports/bundle_info.h"
#include "ports/cross_process_signal.h"
#include "ports/file_watcher.h"
#include "ports/input_injector.h"
#include "ports/input_tap.h"
#include "ports/keychain_store.h"
#include "ports/login_item.h"
#include "ports/network_info.h"
#include "ports/notification_center.h"
#include "ports/pasteboard.h"
#include "ports/paths.h"
#include "ports/process_info.h"
#include "ports/process_launcher.h"
#include "ports/process_table.h"
#include "ports/screens.h"
#include "ports/settings.h"
#include "ports/settings_panes.h"
#include "ports/signal_watcher.h"
#include "ports/submission_listener.h"
#include "ports/system_log.h"
#include "ports/updater.h"
#include "ports/workspace.h"

namespace fl {

// Every port of one platform, as the composition root hands them out. Not owned: the platform's
// own object keeps them alive for the whole process (or test).
struct Ports {
    InputTap* inputTap = nullptr;
    InputInjector* inputInjector = nullptr;
    Accessibility* accessibility = nullptr;
    Workspace* workspace = nullptr;
    Screens* screens = nullptr;
    KeychainStore* keychain = nullptr;
    NotificationCenter* notifications = nullptr;
    Pasteboard* pasteboard = nullptr;
    Settings* settings = nullptr;
    ManagedSettings* managedSettings = nullptr;
    BundleInfo* bundle = nullptr;
    Paths* paths = nullptr;
    ProcessLauncher* processLauncher = nullptr;
    ProcessInfo* processInfo = nullptr;
    SignalWatcher* signalWatcher = nullptr;
    FileWatcher* fileWatcher = nullptr;
    LoginItem* loginItem = nullptr;
    Alerts* alerts = nullptr;
    NetworkInfo* networkInfo = nullptr;
    SystemLog* systemLog = nullptr;
    CrossProcessSignal* crossProcessSignal = nullptr;
    Updater* updater = nullptr;
    // Optional: without it the settings actions open the server's help pages.
    SettingsPanes* settingsPanes = nullptr;
    // Optional: the local socket that shell hooks (and later the browser's native host) hand
    // their submissions to, and the process table that vouches for the shells; without them no
    // submission arrives that way.
    SubmissionListener* submissionListener = nullptr;
    ProcessTable* processTable = nullptr;
};

}  // namespace fl
