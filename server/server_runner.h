#pragma once

#include "server/server_options.h"

#include <ostream>

namespace fl::server {

// Opens the data folder, binds, prints "listening on <url>" as its first line on `out`, and serves
// until SIGINT or SIGTERM. Returns the process exit code.
int serve(const ServerOptions& options, std::ostream& out, std::ostream& err);

}  // namespace fl::server
