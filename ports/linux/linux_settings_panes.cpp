/*
 * Opens the desktop's accessibility or notification settings by starting an outside program.
 * settingsPaneCommands turns the XDG_CURRENT_DESKTOP list into candidate command lines, and open
 * tries them in order, stopping at the first one that spawns.
 */
#include "linux_settings_panes.h"

#include <cstdlib>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace fl::linux_port {

namespace {

// Example: "ubuntu:GNOME" gives ubuntu, then GNOME; empty segments, as in "a::b", are skipped.
std::vector<std::string> desktopNames(const std::string& currentDesktop) {
    std::vector<std::string> names;
    std::stringstream in(currentDesktop);
    std::string name;
    while (std::getline(in, name, ':'))
        if (!name.empty()) names.push_back(name);
    return names;
}

// posix_spawnp searches PATH for argv[0] and the child inherits this environment; the result is
// false only when spawning itself fails.
bool startProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    // Reaped in the background so it never lingers as a zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace

// The first known name in the list decides, so "ubuntu:GNOME" picks GNOME; any pane other than
// accessibility maps to the notifications page.
std::vector<std::vector<std::string>> settingsPaneCommands(const std::string& currentDesktop, SettingsPane pane) {
    const bool accessibility = pane == SettingsPane::accessibility;
    for (const auto& name : desktopNames(currentDesktop)) {
        // Unity and Budgie ship GNOME's settings program.
        if (name == "GNOME" || name == "Unity" || name == "Budgie") {
            return {{"gnome-control-center", accessibility ? "universal-access" : "notifications"}};
        }
        if (name == "KDE") {
            const std::string module = accessibility ? "kcm_access" : "kcm_notifications";
            // Plasma 6 names the program systemsettings, Plasma 5 systemsettings5.
            return {{"systemsettings", module}, {"systemsettings5", module}};
        }
    }
    return {};
}

bool LinuxSettingsPanes::open(SettingsPane pane) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable behaves like an unknown desktop, and the result is false.
    for (const auto& command : settingsPaneCommands(desktop ? desktop : "", pane)) {
        if (startProgram(command)) return true;
    }
    return false;
}

}  // namespace fl::linux_port
