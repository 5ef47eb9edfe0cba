// Starts and stops the PostgreSQL cluster that a whole ctest run shares (its fixture's setup and
// cleanup), so that the tests of each process need not start their own.
//
//   postgres_cluster start STATE_FILE | stop STATE_FILE

#include "postgres_cluster.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: postgres_cluster start|stop STATE_FILE\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::filesystem::path state = argv[2];
    try {
        if (command == "start") {
            // One left by a run that was killed is stopped first.
            if (auto stale = fl::test::PostgresCluster::attach(state)) stale->destroy();
            auto cluster = fl::test::PostgresCluster::start();
            cluster->save(state);
            std::printf("PostgreSQL on 127.0.0.1:%d\n", cluster->port());
            return 0;
        }
        if (command == "stop") {
            if (auto cluster = fl::test::PostgresCluster::attach(state)) cluster->destroy();
            std::error_code ec;
            std::filesystem::remove(state, ec);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "postgres_cluster: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "postgres_cluster: unknown command %s\n", command.c_str());
    return 2;
}
