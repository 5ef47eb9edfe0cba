#include "server/cli.h"

#include <sys/stat.h>

#include <iostream>

int main(int argc, char** argv) {
    // Everything the server writes (database, journals, models, keys) is private to its user.
    ::umask(077);
    return fl::server::runCli(argc, argv, std::cin, std::cout, std::cerr);
}
