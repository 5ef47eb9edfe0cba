// ferrowline-hook: the small client the shell integration calls at each command line. It starts
// fast (no toolkit, no network library), hands the line to the running agent and prints the
// verdict: "run", "hold", or "rewrite" followed by a newline and the new line.
#include "posix/deadline_from_environment.h"
#include "posix/hook_client.h"
#include "relay/shell_init_script.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* USAGE =
    "usage: ferrowline-hook init bash|zsh [CLIENT-PATH]\n"
    "       ferrowline-hook submit|register --app NAME --pid PID [--window ID]   (line on standard input)\n";

// Reads standard input up to one byte past the bound; false when the line is longer.
bool readLine(std::string& line) {
    const std::size_t limit = fl::relay::MAX_TEXT_BYTES + 1;  // the here-string's own newline
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) return false;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.size() > limit) return false;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return true;
}

std::string selfPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("ferrowline-hook");
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fl;
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    if (command == "init") {
        // The client's installed path may be given (packaging writes the hook files at build time).
        const auto shell = argc == 3 || argc == 4 ? relay::hookShellFromName(argv[2]) : std::nullopt;
        if (!shell) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        print(relay::shellInitScript(*shell, argc == 4 ? std::string(argv[3]) : selfPath()));
        return 0;
    }
    if (command != "submit" && command != "register") {
        std::fputs(USAGE, stderr);
        return 2;
    }
    relay::Submission submission;
    submission.source = relay::SourceKind::shell;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string_view value = argv[i + 1];
        if (option == "--app") {
            submission.app = value;
        } else if (option == "--pid") {
            std::from_chars(value.data(), value.data() + value.size(), submission.pid);
        } else if (option == "--window") {
            std::uint64_t window = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), window);
            if (ec == std::errc() && end == value.data() + value.size()) submission.window = window;
        }
    }
    if (const char* tty = ::ttyname(STDERR_FILENO)) submission.tty = tty;

    posix::HookClientOptions options;
    options.deadline = posix::deadlineFromEnvironment("FERROWLINE_HOOK_DEADLINE_MS", 3000);
    const auto socket = relay::socketPathIn(std::getenv("XDG_RUNTIME_DIR"));
    if (socket) options.socketPath = *socket;

    if (command == "register") {
        if (socket && submission.pid > 0) (void)posix::registerWithAgent(options, submission);
        return 0;
    }
    // A line beyond the bound, or one that cannot be read, is not checked: it runs.
    if (!socket || submission.pid <= 0 || !readLine(submission.text)) {
        print("run");
        return 0;
    }
    const posix::HookResult result = posix::submitToAgent(options, submission);
    switch (result.answer.verdict) {
        case relay::Verdict::rewrite: print("rewrite\n" + result.answer.line); break;
        case relay::Verdict::hold: print("hold"); break;
        default: print("run"); break;
    }
    return 0;
}
