#pragma once

#include "linux_accessibility.h"
#include "linux_input_injector.h"
#include "linux_input_tap.h"
#include "linux_keychain.h"
#include "linux_notification_center.h"
#include "linux_preferences.h"
#include "linux_services.h"
#include "linux_settings_panes.h"
#include "linux_system.h"
#include "linux_workspace.h"
#include "wayland_input.h"
#include "ports/ports.h"
#include "posix/posix_process_launcher.h"
#include "posix/proc_process_table.h"
#include "posix/unix_submission_listener.h"

namespace fl::linux_port {

struct LinuxPlatformOptions {
    std::filesystem::path managedSettingsFile = "/etc/ferrowline/managed.json";
};

// Every port of the Linux desktop around one main executor. The pasteboard, alerts and the
// updater belong to the shell and are filled in there.
class LinuxPlatform {
public:
    explicit LinuxPlatform(Executor& mainExecutor, LinuxPlatformOptions options = {});
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    Ports ports();

    Executor& executor;
    std::shared_ptr<InjectionLedger> ledger;
    LinuxInputTap inputTap;
    LinuxInputInjector injector;
    LinuxAccessibility accessibility;
    LinuxWorkspace workspace;
    LinuxScreens screens;
    LinuxKeychain keychain;
    LinuxNotificationCenter notifications;
    LinuxSettings settings;
    LinuxManagedSettings managedSettings;
    LinuxBundleInfo bundle;
    LinuxPaths paths;
    posix::PosixProcessLauncher processLauncher;
    LinuxProcessInfo processInfo;
    LinuxSignalWatcher signals;
    LinuxFileWatcher fileWatcher;
    LinuxLoginItem loginItem;
    LinuxNetworkInfo network;
    LinuxSystemLog systemLog;
    LinuxCrossProcessSignal crossProcess;
    LinuxSettingsPanes settingsPanes;
    posix::ProcProcessTable processTable;
    posix::UnixSubmissionListener submissionListener;
    // On a Wayland session only: native Wayland apps' keys, next to the X11 path for XWayland.
    std::unique_ptr<WaylandInput> wayland;
};

}  // namespace fl::linux_port
