#include "shell_application.h"

#include "relay/shell_init_script.h"

#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "shell-init") return printShellInit(argc, argv);
    return fl::shell::runApplication(argc, argv);
}
