// ferrowline-native-host: the browser starts it when our extension connects, with the channel on
// standard input and output. It checks each message, hands page texts to the running agent over
// the local submission socket and tells the extension what the agent decided.
#include "posix/deadline_from_environment.h"
#include "posix/native_host.h"
#include "relay/shell_init_script.h"
#include "relay/submission_protocol.h"
#include "runtime/data_directory.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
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
    options.deadline = fl::posix::deadlineFromEnvironment("FERROWLINE_NATIVE_HOST_DEADLINE_MS", 2500);
    // Never longer than the agent waits for it.
    options.outcomeTime = std::min(fl::posix::deadlineFromEnvironment("FERROWLINE_NATIVE_HOST_OUTCOME_MS", 4000),
                                   fl::relay::REMEDY_OUTCOME_TIME);
    if (const auto data = fl::resolveDataDirectory()) options.statusFile = *data / "extension_status.json";
    options.browserPid = ::getppid();
    options.browserName = processName(::getppid());

    const int status = fl::posix::serveNativeChannel(STDIN_FILENO, STDOUT_FILENO, options);
    // Scans still waiting on the agent are abandoned with the channel.
    std::_Exit(status);
}
