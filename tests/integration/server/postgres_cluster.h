#pragma once

// A private PostgreSQL cluster for tests: initdb and pg_ctl from Debian's packages, in a temporary
// folder, on a free loopback port. PostgreSQL refuses to run as root, so under root the cluster
// runs as `nobody` in a folder that account owns. Host connections need a password (SCRAM), which
// the servers under test read from a file as they would in production.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fl::test {

class PostgresCluster {
public:
    // Starts a new cluster in a new temporary folder; throws std::runtime_error when it cannot.
    // Tests run without fsync; `durable` keeps PostgreSQL's defaults (for benchmarks).
    static std::unique_ptr<PostgresCluster> start(bool durable = false);
    // A cluster another process started and described in `stateFile` (see save()); nullptr when
    // there is none or it does not answer.
    static std::unique_ptr<PostgresCluster> attach(const std::filesystem::path& stateFile);
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Writes where the cluster is, for attach(); the writer no longer stops it on destruction.
    void save(const std::filesystem::path& stateFile);
    // pg_ctl stop -m immediate, then the folder is removed (only by the process that started it).
    void destroy();
    // Stops the server (the files stay) and starts it again on the same port: a database outage.
    void stopServer();
    void startServer();

    int port() const { return port_; }
    // A file holding the password, readable by this process.
    const std::filesystem::path& passwordFile() const { return passwordFile_; }
    // A new empty database; returns its address (user and host, never the password).
    std::string createDatabase();
    std::string url(const std::string& database) const;
    // Runs SQL as the cluster's owner in `database` (tests make the database misbehave with it).
    void execute(const std::string& database, const std::string& sql) const;

private:
    PostgresCluster() = default;
    void runAsOwner(const std::string& tool, const std::vector<std::string>& args, int timeoutSeconds) const;

    std::filesystem::path root_;
    std::filesystem::path passwordFile_;
    std::string bin_;
    int port_ = 0;
    bool owned_ = false;
    bool durable_ = false;
};

// The cluster the whole test process shares: the one ctest's fixture started (FL_TEST_POSTGRES_STATE)
// when it answers, otherwise one started on first use and stopped when the process exits.
PostgresCluster& sharedPostgresCluster();

}  // namespace fl::test
