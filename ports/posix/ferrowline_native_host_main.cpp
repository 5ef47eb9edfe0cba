// ferrowline-native-host: the browser starts it when our extension connects, with the channel on
// standard input and output. It checks each message, hands page texts to the running agent over
// the local submission socket and tells the extension what the agent decided.
#include "posix/native_host.h"
#include "relay/shell_init_script.h"
#include "runtime/data_directory.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The browser's short command name, as the agent names applications.
std::string processName(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::chrono::milliseconds deadlineFromEnvironment() {
    const char* value = std::getenv("FERROWLINE_NATIVE_HOST_DEADLINE_MS");
    long ms = 2500;
    if (value) {
        long parsed = 0;
        const auto [end, ec] = std::from_chars(value, value + std::strlen(value), parsed);
        if (ec == std::errc() && *end == '\0') ms = parsed;
    }
    if (ms < 50) ms = 50;
    if (ms > 30000) ms = 30000;
    return std::chrono::milliseconds(ms);
}

}  // namespace

int main(int argc, char** argv) {
    // The browser passes the caller's origin (and on some systems a window handle); nothing of
    // it is needed. Anything that looks like a request for help gets the usage.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("usage: ferrowline-native-host [ORIGIN]   (started by the browser; messages on standard input)\n",
                   stderr);
        return 2;
    }
    // A browser that closed its end must not kill us with SIGPIPE before the status is written.
    std::signal(SIGPIPE, SIG_IGN);

    fl::posix::NativeHostOptions options;
    if (const auto socket = fl::relay::socketPathIn(std::getenv("XDG_RUNTIME_DIR"))) options.socketPath = *socket;
    options.deadline = deadlineFromEnvironment();
    if (const auto data = fl::resolveDataDirectory()) options.statusFile = *data / "extension_status.json";
    options.browserPid = ::getppid();
    options.browserName = processName(::getppid());

    const int status = fl::posix::serveNativeChannel(STDIN_FILENO, STDOUT_FILENO, options);
    // Scans still waiting on the agent are abandoned with the channel.
    std::_Exit(status);
}
