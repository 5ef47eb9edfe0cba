#include "shell_application.h"

#include "relay/shell_init_script.h"

#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

Q_IMPORT_QML_PLUGIN(FerrowlinePlugin)

namespace {

// `ferrowline shell-init bash|zsh`: the lines a shell sources for the hook, naming the hook's
// client beside this program. Answered before anything of the application starts.
int printShellInit(int argc, char** argv) {
    const auto shell = argc == 3 ? fl::relay::hookShellFromName(argv[2]) : std::nullopt;
    if (!shell) {
        std::fputs("usage: ferrowline shell-init bash|zsh\n", stderr);
        return 2;
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto client = (ec ? std::filesystem::path(argv[0]) : self).parent_path() / "ferrowline-hook";
    const std::string script = fl::relay::shellInitScript(*shell, client.string());
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
}

// On a Wayland session our windows stay X11 clients (through XWayland): a prompt is placed next
// to the field it holds, which takes the global coordinates native Wayland windows do not have.
// A platform the user chose is kept.
void preferX11Windows() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool onWayland = (session && std::string_view(session) == "wayland") || (wayland && *wayland);
    if (onWayland && !std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "shell-init") return printShellInit(argc, argv);
    preferX11Windows();
    return fl::shell::runApplication(argc, argv);
}
