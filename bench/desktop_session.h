#pragma once

// The desktop benchmarks run on a private test desktop (tools/desktop-session). Started from a
// shell, a benchmark runs itself again inside one; inside, this returns.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace fl::bench {

// Returns when already inside a test desktop; otherwise replaces this process with `session`
// running the same command line, or returns false when that failed.
inline bool insideDesktopSession(const char* session, int argc, char** argv) {
    if (std::getenv("FL_DESKTOP_ROOT")) return true;
    std::vector<char*> args{const_cast<char*>(session), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(session, args.data());
    std::perror("desktop-session");
    return false;
}

}  // namespace fl::bench
