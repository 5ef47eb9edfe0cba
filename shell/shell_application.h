#pragma once

namespace fl::shell {

// The whole program: arguments, single instance, the product on the Linux desktop, its windows
// and tray. Returns the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace fl::shell
