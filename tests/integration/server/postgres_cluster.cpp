/*
 * Runs a throwaway PostgreSQL cluster for the tests. start() picks the newest installed binaries,
 * makes a temporary folder with a random password file, runs initdb and then pg_ctl on a free
 * loopback port, and tries up to three ports. save() writes port, folder and binary path as three
 * lines and clears ownership. attach() reads those lines back and accepts the cluster only if it
 * answers `SELECT 1`. Under root every tool runs as `nobody` through setpriv. execute() opens a
 * new libpq connection on each call, reading the password from the file each time.
 */
#include "postgres_cluster.h"

#include "server_process.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fl::test {
namespace {

// Used as the superuser name in initdb and as the user in every connection URL.
constexpr const char* OWNER = "ferrowline";

// Looks for /usr/lib/postgresql/<version>/bin/initdb and sorts the versions numerically: 9 sorts
// before 16 here, while a plain string sort would put "9" last.
std::string postgresBin() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // The error_code overload yields no entries when the folder is missing, which leads to the
    // "not installed" error below.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        if (std::filesystem::exists(entry.path() / "bin" / "initdb")) found.push_back(entry.path() / "bin");
    }
    if (found.empty()) throw std::runtime_error("PostgreSQL is not installed (/usr/lib/postgresql/*/bin/initdb)");
    // The newest major version.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // stoi throws if a folder that holds initdb does not have a numeric name.
        return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    // If socket, bind or getsockname fails, port stays 0 and this throws.
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

std::string randomPassword() {
    std::random_device random;
    std::string password;
    // 24 characters from a 36-character alphabet of lowercase letters and digits.
    for (int i = 0; i < 24; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    return password;
}

// Gives an empty string when the file is missing; used for both the password and the log's first
// line.
std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The account the cluster runs as: ourselves, or `nobody` when we are root.
struct Owner {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Checked anew on every call; a non-root process gets the default Owner, with no user switch.
Owner clusterOwner() {
    if (::geteuid() != 0) return {};
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("running as root, and there is no user nobody to run PostgreSQL as");
    return {true, nobody->pw_uid, nobody->pw_gid};
}

}  // namespace

void PostgresCluster::runAsOwner(const std::string& tool, const std::vector<std::string>& args, int timeoutSeconds) const {
    const auto owner = clusterOwner();
    CommandResult r;
    if (owner.switchUser) {
        // setpriv runs the tool as nobody's uid and gid and drops supplementary groups, so the
        // tool runs without root's groups.
        std::vector<std::string> all{"--reuid=" + std::to_string(owner.uid), "--regid=" + std::to_string(owner.gid),
                                     "--clear-groups", bin_ + "/" + tool};
        all.insert(all.end(), args.begin(), args.end());
        r = runProgram("/usr/bin/setpriv", all, timeoutSeconds);
    } else {
        r = runProgram(bin_ + "/" + tool, args, timeoutSeconds);
    }
    if (r.exitCode != 0) {
        throw std::runtime_error(tool + " failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out + "\n" +
                                 readFirstLine(root_ / "log"));
    }
}

std::unique_ptr<PostgresCluster> PostgresCluster::start(bool durable) {
    std::unique_ptr<PostgresCluster> cluster(new PostgresCluster);
    cluster->durable_ = durable;
    cluster->bin_ = postgresBin();
    std::string templ = (std::filesystem::temp_directory_path() / "fl-postgres-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    cluster->root_ = templ;
    cluster->owned_ = true;
    cluster->passwordFile_ = cluster->root_ / "password";
    {
        std::ofstream out(cluster->passwordFile_);
        out << randomPassword() << "\n";
    }
    // Owner read and write only, since the file holds the superuser's password.
    std::filesystem::permissions(cluster->passwordFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto owner = clusterOwner();
    if (owner.switchUser) {
        // Under root the folder and password file go to nobody, so initdb can create data/ and
        // read the password.
        if (::chown(cluster->root_.c_str(), owner.uid, owner.gid) != 0 ||
            ::chown(cluster->passwordFile_.c_str(), owner.uid, owner.gid) != 0)
            throw std::runtime_error("cannot give the cluster folder to nobody");
    }
    // Socket connections are trusted, TCP connections need the SCRAM password from the file;
    // --no-sync skips flushing the new files, and initdb gets 120 s.
    cluster->runAsOwner("initdb",
                        {"-D", (cluster->root_ / "data").string(), "-U", OWNER, "--pwfile=" + cluster->passwordFile_.string(),
                         "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"},
                        120);
    // A port taken between our look and the server's bind is simply tried again.
    for (int attempt = 0;; ++attempt) {
        cluster->port_ = freeLoopbackPort();
        try {
            cluster->startServer();
            break;
        } catch (const std::exception&) {
            if (attempt == 2) throw;
        }
    }
    return cluster;
}

void PostgresCluster::startServer() {
    // Throw-away data: no fsync (a commit still reaches the kernel before it is acknowledged, so a
    // stopped server loses nothing it acknowledged). Enough connections for several servers of 16 threads each.
    const std::string options = "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " + root_.string() +
                                std::string(durable_ ? "" : " -c fsync=off -c full_page_writes=off") +
                                " -c max_connections=300 -c shared_buffers=" + (durable_ ? "128MB" : "32MB");
    // pg_ctl -w waits up to 60 s for the server; the 90 s process timeout leaves room for that
    // wait.
    runAsOwner("pg_ctl", {"-D", (root_ / "data").string(), "-l", (root_ / "log").string(), "-w", "-t", "60", "-o",
                          options, "start"},
               90);
}

void PostgresCluster::stopServer() {
    // Immediate mode stops without a clean shutdown, and the data folder stays for startServer().
    runAsOwner("pg_ctl", {"-D", (root_ / "data").string(), "-m", "immediate", "-w", "-t", "60", "stop"}, 90);
}

// owned_ stays false here, so dropping an attached cluster leaves it running, and durable_ keeps
// its default, false, for any later startServer().
std::unique_ptr<PostgresCluster> PostgresCluster::attach(const std::filesystem::path& stateFile) {
    std::ifstream in(stateFile);
    std::string port;
    std::string root;
    std::string bin;
    // A state file with fewer than three lines, or none at all, gives nullptr.
    if (!std::getline(in, port) || !std::getline(in, root) || !std::getline(in, bin)) return nullptr;
    std::unique_ptr<PostgresCluster> cluster(new PostgresCluster);
    cluster->root_ = root;
    cluster->bin_ = bin;
    cluster->passwordFile_ = cluster->root_ / "password";
    try {
        cluster->port_ = std::stoi(port);
        // A port that is not a number, or a cluster that does not answer SELECT 1, also gives
        // nullptr.
        cluster->execute("postgres", "SELECT 1");
    } catch (const std::exception&) {
        return nullptr;
    }
    return cluster;
}

void PostgresCluster::save(const std::filesystem::path& stateFile) {
    std::ofstream out(stateFile);
    out << port_ << "\n" << root_.string() << "\n" << bin_ << "\n";
    // From now on the destructor leaves the cluster running for whoever attaches to it.
    owned_ = false;
}

void PostgresCluster::destroy() {
    // Clearing root_ at the end makes a second call, including the one from the destructor, do
    // nothing.
    if (root_.empty()) return;
    try {
        stopServer();
    } catch (const std::exception&) {
        // Already stopped; the folder goes all the same.
    }
    std::error_code ec;
    // Removal errors are ignored through the error_code overload.
    std::filesystem::remove_all(root_, ec);
    root_.clear();
}

PostgresCluster::~PostgresCluster() {
    if (owned_) destroy();
}

// The URL names user, host and port but carries no password; execute() passes the password
// separately.
std::string PostgresCluster::url(const std::string& database) const {
    return std::string("postgresql://") + OWNER + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresCluster::createDatabase() {
    static std::atomic<int> counter{0};
    // The process id keeps names apart across processes sharing one cluster, and the atomic
    // counter within a process: the second call in process 4242 makes fl_4242_2.
    const std::string name = "fl_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    execute("postgres", "CREATE DATABASE " + name);
    return url(name);
}

void PostgresCluster::execute(const std::string& database, const std::string& sql) const {
    const std::string password = readFirstLine(passwordFile_);
    const std::string address = url(database);
    const char* keys[] = {"dbname", "password", "connect_timeout", nullptr};
    const char* values[] = {address.c_str(), password.c_str(), "10", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        // Discards server notices instead of letting libpq print them to stderr.
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        PGresult* res = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(res);
        // Both command results and row results count as success; SELECT 1, for example, returns
        // rows.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(res);
        PQclear(res);
    }
    // The connection is finished on both paths, so nothing leaks when this throws.
    PQfinish(conn);
    if (!error.empty()) throw std::runtime_error("PostgreSQL: " + error);
}

PostgresCluster& sharedPostgresCluster() {
    // Built once for the process; a non-empty FL_TEST_POSTGRES_STATE overrides the compiled-in
    // state path, and a cluster started here is owned, so it is destroyed at exit.
    static std::unique_ptr<PostgresCluster> cluster = [] {
        const char* state = std::getenv("FL_TEST_POSTGRES_STATE");
        if (auto attached = PostgresCluster::attach(state && *state ? state : FL_TEST_POSTGRES_STATE)) return attached;
        return PostgresCluster::start();
    }();
    return *cluster;
}

}  // namespace fl::test
