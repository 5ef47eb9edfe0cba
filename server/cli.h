#pragma once

#include <istream>
#include <ostream>

namespace fl::server {

// The whole command line of ferrowline-server: serving and the administrator's commands.
int runCli(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace fl::server
