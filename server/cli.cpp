/*
 * Parses the server's command line and either starts serving or runs one administrator command.
 * runCli splits argv into valued options, flags and positional words, answers --help, and routes
 * the storage-free commands (model keygen, model pubkey, config defaults) before requiring
 * --data-dir or a resolved database. Each command handler then opens storage itself through
 * openOrReport, builds the store it needs, prints results on out and problems on err, and returns
 * 0 on success or 1 on failure; usage errors return 2. Serving goes through serverOptions, which
 * checks every option and its range before serve starts.
 */
#include "server/cli.h"

#include "runtime/bytes.h"
#include "runtime/time_format.h"
#include "server/config_store.h"
#include "server/data_folder.h"
#include "server/default_config.h"
#include "server/model_store.h"
#include "server/server_runner.h"
#include "server/storage.h"
#include "server/sync_store.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace fl::server {
namespace {

// Printed for --help and after every usage error; an option written here but missing from
// VALUE_OPTIONS or FLAG_OPTIONS below is rejected by parseArgs as unknown.
constexpr const char* USAGE = R"(usage: ferrowline-server (--data-dir DIR | --database URL) [command]

Where the data lives:
  --data-dir DIR              SQLite database, model archives and update feed in DIR
  --database URL              a PostgreSQL database (postgresql://USER@HOST:PORT/NAME) shared by
                              several servers; also read from FERROWLINE_DATABASE_URL
  --database-password-file FILE   its password (or FERROWLINE_DATABASE_PASSWORD_FILE, or PGPASSWORD);
                              never part of --database

Serving (no command):
  --listen HOST:PORT          address to listen on (default 127.0.0.1:8080; port 0 picks a free one)
  --tls-cert FILE --tls-key FILE   serve HTTPS with this certificate and key (PEM)
  --public-url URL            address agents use to reach this server, for the links it hands out
                              (required with a wildcard --listen such as 0.0.0.0)
  --agent-package-url URL     download address of the agent package the update feed names
  --access-ttl SECONDS        lifetime of an access token (default 3600)
  --refresh-window SECONDS    how long a token may be renewed after it was issued (default 2592000)
  --share-ttl SECONDS         lifetime of an unopened secure link (default 604800)
  --session-lifetime SECONDS  a sign-in ends this long after it was made (default 2592000)
  --console-idle SECONDS      a console session unused this long ends (default 1800)
  --console-lifetime SECONDS  a console session ends this long after sign-in (default 28800)
  --login-max-failures N      failed sign-ins of one user name from one address before each further
                              attempt waits (1 s, doubling up to a minute; default 10)
  --threads N                 request threads (default 16)
  --header-timeout SECONDS    time a client has to send a request's headers (default 10)
  --max-connections-per-address N   open connections one client address may hold (default 256)
  --max-connections N         open connections in all (default 1024)
  --access-log                one line per request on standard error
  --model-signing-key FILE    lets administrators publish model versions from the console

Commands:
  user add NAME (--password-stdin | --generate-password) [--admin]
                              the first account of a server is an administrator anyway
  user admin NAME (--grant | --revoke)   the console's administrator role
  user passwd NAME --password-stdin
  user list
  user sessions [NAME]        live sessions (sign-ins) of NAME or of everyone
  user revoke NAME [--session ID]   end one session of NAME, or all of them
  user bootstrap NAME         add NAME with a generated password if there is no user yet
  config import FILE          replace the sections present in FILE
  config export               print monitored apps, secret rules, allow-list and policies as JSON
  config defaults             print the built-in monitored applications
  model publish --channel NAME ZIP --signing-key FILE [--version V] [--min-app-version V] [--base-url URL]
  model keygen --out FILE     new Ed25519 signing key; prints the public key for the agents
  model pubkey --signing-key FILE
  incidents list --json | devices list --json | telemetry list --json
)";

// Options that take the next argument as their value, whatever it looks like: "--listen --threads"
// sets --listen to "--threads". The sets are shared by all commands, so any command accepts any
// option and each handler reads only the ones it needs.
const std::set<std::string> VALUE_OPTIONS{"--data-dir",       "--listen",         "--tls-cert",     "--tls-key",
                                          "--public-url",     "--access-ttl",     "--refresh-window", "--share-ttl",
                                          "--login-max-failures", "--threads", "--session-lifetime", "--header-timeout",
                                          "--max-connections-per-address", "--max-connections", "--session",    "--channel",      "--signing-key",
                                          "--version",        "--min-app-version", "--base-url",    "--out",
                                          "--agent-package-url", "--database", "--database-password-file",
                                          "--console-idle", "--console-lifetime", "--model-signing-key"};
// Options without a value; only their presence counts, so giving one twice is the same as giving
// it once.
const std::set<std::string> FLAG_OPTIONS{"--access-log", "--password-stdin", "--generate-password", "--json", "--help",
                                         "--admin", "--grant", "--revoke"};

// The parsed command line: values keeps the last value of a repeated option, because the map
// assignment overwrites; words keeps positional arguments in order, words[0] being the command
// group, words[1] the sub-command and words[2] usually a name or file.
struct Args {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> words;
};

// Starts at argv[1], skipping the program name; options and words may come in any order. Writes
// one message and returns nullopt for a value option with nothing after it or for any unknown
// argument starting with "--"; everything else, a lone "-" included, becomes a word.
std::optional<Args> parseArgs(int argc, const char* const* argv, std::ostream& err) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (VALUE_OPTIONS.contains(a)) {
            if (i + 1 >= argc) {
                err << "ferrowline-server: " << a << " needs a value\n";
                return std::nullopt;
            }
            args.values[a] = argv[++i];
        } else if (FLAG_OPTIONS.contains(a)) {
            args.flags.insert(a);
        } else if (a.starts_with("--")) {
            err << "ferrowline-server: unknown option " << a << "\n";
            return std::nullopt;
        } else {
            args.words.push_back(a);
        }
    }
    return args;
}

// Succeeds only when from_chars consumes the whole text and the value lies in [min, max]: "3600"
// with max 3600 passes, while "3601", "", " 5", "+5" and "12s" all give nullopt, as does a number
// too large for long long.
std::optional<long long> parseNumber(const std::string& text, long long min, long long max) {
    long long v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v < min || v > max) return std::nullopt;
    return v;
}

// getline already drops the '\n', so the loop in practice strips the '\r' of CRLF input; an empty
// line yields an empty password, which the account store then judges.
std::string readPasswordLine(std::istream& in) {
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Usage errors exit with 2, kept apart from 1 for an operation that was understood but failed.
int usageError(std::ostream& err, const std::string& message) {
    err << "ferrowline-server: " << message << "\n" << USAGE;
    return 2;
}

// nullopt only when the option was not given, so an explicit empty value still comes back as "".
std::optional<std::string> valueOf(const Args& args, const std::string& name) {
    const auto it = args.values.find(name);
    if (it == args.values.end()) return std::nullopt;
    return it->second;
}

// The return value of resolveDatabase is dropped here; this function is reached only through
// runCli paths that have already stopped on any problem it reports.
StorageOptions storageOf(const Args& args) {
    StorageOptions storage;
    if (const auto dir = valueOf(args, "--data-dir")) storage.dataDir = *dir;
    // resolveDatabase ran on these same arguments before any command.
    resolveDatabase(storage, valueOf(args, "--database"), valueOf(args, "--database-password-file"));
    return storage;
}

// Turns an exception from openStorage into one line on err and a nullptr, naming the data folder
// or the database according to whether a database URL was resolved; every caller returns 1 on
// nullptr.
std::unique_ptr<Database> openOrReport(const Args& args, std::ostream& err) {
    const auto storage = storageOf(args);
    try {
        return openStorage(storage);
    } catch (const std::exception& e) {
        if (storage.databaseUrl.empty()) {
            err << "ferrowline-server: cannot open data folder: " << e.what() << "\n";
        } else {
            err << "ferrowline-server: cannot open the database: " << e.what() << "\n";
        }
        return nullptr;
    }
}

// The clock handed to the stores: it reads WallClock on every call instead of fixing one time at
// start-up.
NowFn wallClock() {
    return [] { return WallClock::now(); };
}

// Storage is opened before the sub-command is examined, so even an unknown user sub-command first
// reports a storage that cannot be opened.
int userCommand(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
    const auto& w = args.words;
    auto db = openOrReport(args, err);
    if (!db) return 1;
    // Built with a default TokenPolicy: the serving options such as --access-ttl or
    // --session-lifetime play no part in these commands.
    AccountStore accounts(*db, wallClock(), TokenPolicy{});
    if (w.size() == 2 && w[1] == "list") {
        for (const auto& name : accounts.listUsers()) out << name << "\n";
        return 0;
    }
    if ((w.size() == 2 || w.size() == 3) && w[1] == "sessions") {
        // Without a name every user's live sessions are listed; the string_view points into args,
        // which outlives the call.
        const auto sessions =
            accounts.listSessions(w.size() == 3 ? std::optional<std::string_view>(w[2]) : std::nullopt);
        for (const auto& session : sessions) {
            out << session.id << " " << session.username << " signed-in " << formatIso8601(session.createdAt) << " ends "
                << formatIso8601(session.endsAt) << " last-renewed "
                << (session.lastUsed ? formatIso8601(*session.lastUsed) : std::string("-")) << "\n";
        }
        if (sessions.empty()) out << "no live sessions\n";
        return 0;
    }
    // Revoking uses w[2] as the user name and, when --session is given, only that session.
    if (w.size() == 3 && w[1] == "revoke") {
        std::optional<std::int64_t> id;
        if (args.values.contains("--session")) {
            // Session ids are 1 to INT64_MAX; 0, a negative number or text is a usage error.
            const auto n = parseNumber(args.values.at("--session"), 1, INT64_MAX);
            if (!n) return usageError(err, "--session needs a session id (see user sessions)");
            id = *n;
        }
        const auto ended = accounts.revokeSessions(w[2], id);
        out << ended << (ended == 1 ? " session" : " sessions") << " of " << w[2] << " ended\n";
        // Exits with 1 only when a particular session was named and nothing ended; "user revoke
        // bob" with no live sessions prints "0 sessions of bob ended" and still exits with 0.
        return ended == 0 && id ? 1 : 0;
    }
    if (w.size() == 3 && w[1] == "bootstrap") {
        // For a first local run: one account with a generated password, printed this once.
        if (!accounts.listUsers().empty()) {
            out << "users exist; nothing done\n";
            return 0;
        }
        // 18 random bytes encode to exactly 24 Base64 characters, without padding, since 18 is a
        // multiple of 3.
        const auto password = base64Encode(secureRandomBytes(18));
        if (accounts.addUser(w[2], password) != AddUserResult::created) {
            err << "ferrowline-server: cannot add user \"" << w[2] << "\"\n";
            return 1;
        }
        out << "user " << w[2] << " added\npassword: " << password << "\n";
        return 0;
    }
    if (w.size() == 3 && w[1] == "admin") {
        const bool grant = args.flags.contains("--grant");
        // Comparing the two flags rejects both the case where both are given and the case where
        // neither is.
        if (grant == args.flags.contains("--revoke")) return usageError(err, "give --grant or --revoke");
        switch (accounts.setAdministrator(w[2], grant)) {
            case AccountChange::done:
                out << w[2] << (grant ? " is an administrator\n" : " is no longer an administrator\n");
                return 0;
            case AccountChange::missing: err << "ferrowline-server: no user \"" << w[2] << "\"\n"; return 1;
            case AccountChange::lastAdministrator:
                err << "ferrowline-server: " << w[2] << " is the last enabled administrator; grant the role to another "
                    << "account first\n";
                return 1;
        }
        // Reached only for a result outside the cases listed in the switch.
        return 1;
    }
    // Only "user add NAME" and "user passwd NAME" are left at this point; any other shape, such as
    // "user add" without a name, is a usage error.
    if (w.size() != 3 || (w[1] != "add" && w[1] != "passwd")) return usageError(err, "unknown user command");
    const std::string& name = w[2];
    std::string password;
    bool generated = false;
    // --password-stdin wins when both password flags are given; --generate-password counts only
    // for add, so "user passwd NAME --generate-password" ends in the usage error.
    if (args.flags.contains("--password-stdin")) {
        password = readPasswordLine(in);
    } else if (w[1] == "add" && args.flags.contains("--generate-password")) {
        password = base64Encode(secureRandomBytes(18));
        generated = true;
    } else {
        return usageError(err, "give --password-stdin (or --generate-password for user add)");
    }
    if (w[1] == "passwd") {
        // A false result covers both an unknown user and an empty password, so the message names
        // both causes.
        if (!accounts.setPassword(name, password)) {
            err << "ferrowline-server: no user \"" << name << "\" or an empty password\n";
            return 1;
        }
        out << "password changed for " << name << "\n";
        return 0;
    }
    // --admin only asks for the role; the account is read back at the next step because the store
    // may make an account an administrator without it, as the usage text says of the first
    // account.
    switch (accounts.addUser(name, password, args.flags.contains("--admin"))) {
        case AddUserResult::created:
            out << "user " << name << " added";
            if (const auto added = accounts.findAccount(name); added && added->administrator) out << " (administrator)";
            out << "\n";
            // A generated password is printed only here, after the account was created.
            if (generated) out << "password: " << password << "\n";
            return 0;
        case AddUserResult::exists: err << "ferrowline-server: user \"" << name << "\" already exists\n"; return 1;
        case AddUserResult::invalidName:
            err << "ferrowline-server: user names are 1-64 letters, digits, '.', '_', '-' or '@'\n";
            return 1;
        case AddUserResult::invalidPassword:
            err << "ferrowline-server: the password must be 1-1024 bytes\n";
            return 1;
    }
    return 1;
}

// "config defaults" needs no storage, so it is answered before the database is opened; runCli also
// sends it here before requiring --data-dir.
int configCommand(const Args& args, std::ostream& out, std::ostream& err) {
    const auto& w = args.words;
    if (w.size() == 2 && w[1] == "defaults") {
        out << defaultMonitoredApps().dump(2) << "\n";
        return 0;
    }
    auto db = openOrReport(args, err);
    if (!db) return 1;
    ConfigStore config(*db, wallClock());
    if (w.size() == 2 && w[1] == "export") {
        out << config.exportConfig().dump(2) << "\n";
        return 0;
    }
    if (w.size() == 3 && w[1] == "import") {
        const auto text = readFile(w[2]);
        if (!text) {
            err << "ferrowline-server: cannot read " << w[2] << "\n";
            return 1;
        }
        // Parsed without exceptions and with comments allowed: invalid JSON comes back as a
        // discarded value rather than throwing, and comments in the file are accepted.
        const auto doc = nlohmann::json::parse(*text, nullptr, false, true);
        if (doc.is_discarded()) {
            err << "ferrowline-server: " << w[2] << " is not valid JSON\n";
            return 1;
        }
        // importConfig checks every section before writing any, so a returned problem means the
        // stored configuration is unchanged.
        if (auto problem = config.importConfig(doc)) {
            err << "ferrowline-server: nothing imported: " << *problem << "\n";
            return 1;
        }
        // The counts come from reading the store back, not from the file: a file holding only
        // "secretRules" still reports the monitored apps and allow-list entries already stored.
        const auto now = config.exportConfig();
        out << "imported: " << now["monitoredApps"].size() << " monitored apps, " << now["secretRules"].size()
            << " secret rules, " << now["allowlist"].size() << " allow-list entries\n";
        return 0;
    }
    return usageError(err, "unknown config command");
}

// keygen and pubkey work on key files only and open no storage; only publish needs the data folder
// or database.
int modelCommand(const Args& args, std::ostream& out, std::ostream& err) {
    const auto& w = args.words;
    if (w.size() == 2 && w[1] == "keygen") {
        if (!args.values.contains("--out")) return usageError(err, "model keygen needs --out FILE");
        // Writes the new private key to --out; an absent publicKey means it failed and key.error
        // says why.
        const auto key = generateSigningKey(args.values.at("--out"));
        if (!key.publicKey) {
            err << "ferrowline-server: " << key.error << "\n";
            return 1;
        }
        out << "public key (Base64, for the agents' verification key): " << *key.publicKey << "\n";
        return 0;
    }
    if (w.size() == 2 && w[1] == "pubkey") {
        if (!args.values.contains("--signing-key")) return usageError(err, "model pubkey needs --signing-key FILE");
        const auto pub = publicKeyOf(args.values.at("--signing-key"));
        // publicKeyOf yields the public key text or an error; both error kinds get the same
        // message here, unlike in serverOptions.
        if (const auto* text = std::get_if<std::string>(&pub)) {
            out << *text << "\n";
            return 0;
        }
        err << "ferrowline-server: not a readable Ed25519 private key\n";
        return 1;
    }
    // w[2] is the path of the model archive to publish.
    if (w.size() == 3 && w[1] == "publish") {
        if (!args.values.contains("--channel") || !args.values.contains("--signing-key"))
            return usageError(err, "model publish needs --channel NAME and --signing-key FILE");
        PublishRequest req;
        req.channel = args.values.at("--channel");
        req.archive = w[2];
        req.signingKey = args.values.at("--signing-key");
        if (args.values.contains("--version")) req.version = args.values.at("--version");
        if (args.values.contains("--min-app-version")) req.minAppVersion = args.values.at("--min-app-version");
        if (args.values.contains("--base-url")) req.baseUrl = args.values.at("--base-url");
        // Opening the folder also creates it with the right permissions.
        auto db = openOrReport(args, err);
        if (!db) return 1;
        // With SQLite the store is built on the data folder, otherwise on the database itself; an
        // empty manifestPath in the result is printed as "in the database".
        auto models = db->dialect() == Dialect::sqlite ? ModelStore(args.values.at("--data-dir")) : ModelStore(*db);
        auto result = models.publish(req);
        if (auto* problem = std::get_if<std::string>(&result)) {
            err << "ferrowline-server: not published: " << *problem << "\n";
            return 1;
        }
        const auto& r = std::get<PublishResult>(result);
        out << "published " << r.archiveName << " on channel " << req.channel << "\nsha256: " << r.sha256
            << "\nsignature: " << r.signature << "\nmanifest: "
            << (r.manifestPath.empty() ? "in the database" : r.manifestPath.string()) << "\n";
        return 0;
    }
    return usageError(err, "unknown model command");
}

// runCli sends only incidents, devices and telemetry here, so the final else is telemetry; the
// usage message is rebuilt from words[0], for instance "use: devices list --json".
int listCommand(const Args& args, std::ostream& out, std::ostream& err) {
    const auto& w = args.words;
    if (w.size() != 2 || w[1] != "list") return usageError(err, "use: " + w[0] + " list --json");
    auto db = openOrReport(args, err);
    if (!db) return 1;
    SyncStore sync(*db, wallClock());
    nlohmann::json list;
    if (w[0] == "incidents") list = sync.listIncidents();
    else if (w[0] == "devices") list = sync.listDevices();
    else list = sync.listTelemetry();
    out << list.dump(2) << "\n";
    return 0;
}

// Each check stops at the first problem with one message and nullopt, which runCli turns into exit
// code 2; options not given keep the defaults of ServerOptions.
std::optional<ServerOptions> serverOptions(const Args& args, std::ostream& err) {
    ServerOptions o;
    o.storage = storageOf(args);
    // Empty when only --database was given, since storageOf sets dataDir from --data-dir alone.
    o.dataDir = o.storage.dataDir;
    const auto& v = args.values;
    // parseListen writes host and port straight into o; without --listen the defaults stay, and
    // the wildcard check below looks at those.
    if (v.contains("--listen") && !parseListen(v.at("--listen"), o.listenHost, o.listenPort)) {
        err << "ferrowline-server: --listen wants HOST:PORT\n";
        return std::nullopt;
    }
    // Comparing the two tests catches either option given without the other.
    if (v.contains("--tls-cert") != v.contains("--tls-key")) {
        err << "ferrowline-server: --tls-cert and --tls-key go together\n";
        return std::nullopt;
    }
    if (v.contains("--tls-cert")) {
        o.tlsCert = v.at("--tls-cert");
        o.tlsKey = v.at("--tls-key");
    }
    if (v.contains("--public-url")) {
        const auto url = normalizePublicUrl(v.at("--public-url"));
        if (!url) {
            err << "ferrowline-server: --public-url wants an http:// or https:// address of a host, with an optional "
                   "path and nothing else (no user, query or fragment)\n";
            return std::nullopt;
        }
        o.publicUrl = *url;
    } else if (isWildcardHost(o.listenHost)) {
        // Agents and browsers get absolute links (model downloads, the update feed); on every
        // interface we cannot know the address they use, and a Host header is the client's to choose.
        err << "ferrowline-server: --public-url is required when listening on every interface (" << o.listenHost
            << "): give the address agents use to reach this server, e.g. --public-url https://ferrowline.example.com\n";
        return std::nullopt;
    }
    if (v.contains("--model-signing-key")) {
        // Checked at start-up: a key that cannot sign would only fail at the first publication.
        const auto key = publicKeyOf(v.at("--model-signing-key"));
        if (!std::holds_alternative<std::string>(key)) {
            err << "ferrowline-server: --model-signing-key: " << v.at("--model-signing-key")
                << (std::get<KeyFileError>(key) == KeyFileError::unreadable ? " cannot be read"
                                                                             : " is not an Ed25519 private key (PEM)")
                << "\n";
            return std::nullopt;
        }
        o.modelSigningKey = v.at("--model-signing-key");
    }
    if (v.contains("--agent-package-url")) {
        o.agentPackageUrl = v.at("--agent-package-url");
        if (!o.agentPackageUrl.starts_with("https://") && !o.agentPackageUrl.starts_with("http://")) {
            err << "ferrowline-server: --agent-package-url needs an http:// or https:// URL\n";
            return std::nullopt;
        }
    }
    // One row per numeric option: its name, an inclusive range and a setter that writes into o by
    // reference; the loop below applies the rows in table order. 10LL * 365 * 86400 is 315,360,000
    // seconds, about ten years, and only --access-ttl and --refresh-window accept 0.
    struct Numeric {
        const char* name;
        long long min, max;
        std::function<void(long long)> set;
    };
    const std::vector<Numeric> numeric{
        {"--access-ttl", 0, 10LL * 365 * 86400, [&](long long n) { o.tokens.accessTtl = std::chrono::seconds(n); }},
        {"--refresh-window", 0, 10LL * 365 * 86400, [&](long long n) { o.tokens.refreshWindow = std::chrono::seconds(n); }},
        {"--share-ttl", 1, 365LL * 86400, [&](long long n) { o.shares.lifetime = std::chrono::seconds(n); }},
        {"--login-max-failures", 1, 1'000'000, [&](long long n) { o.throttle.maxFailures = static_cast<std::size_t>(n); }},
        {"--threads", 1, 256, [&](long long n) { o.connections.threads = static_cast<std::size_t>(n); }},
        {"--session-lifetime", 1, 10LL * 365 * 86400,
         [&](long long n) { o.tokens.sessionLifetime = std::chrono::seconds(n); }},
        {"--header-timeout", 1, 3600, [&](long long n) { o.connections.headerTimeout = std::chrono::seconds(n); }},
        {"--max-connections-per-address", 1, 100'000,
         [&](long long n) { o.connections.perAddress = static_cast<std::size_t>(n); }},
        {"--max-connections", 1, 100'000, [&](long long n) { o.connections.total = static_cast<std::size_t>(n); }},
        {"--console-idle", 1, 30LL * 86400, [&](long long n) { o.console.idle = std::chrono::seconds(n); }},
        {"--console-lifetime", 1, 30LL * 86400, [&](long long n) { o.console.absolute = std::chrono::seconds(n); }},
    };
    // Options not given are skipped; a bad one ends the parse, for example "--threads 300" gives
    // "--threads wants a whole number from 1 to 256".
    for (const auto& n : numeric) {
        if (!v.contains(n.name)) continue;
        const auto value = parseNumber(v.at(n.name), n.min, n.max);
        if (!value) {
            err << "ferrowline-server: " << n.name << " wants a whole number from " << n.min << " to " << n.max << "\n";
            return std::nullopt;
        }
        n.set(*value);
    }
    o.accessLog = args.flags.contains("--access-log");
    return o;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed command, 2 for a bad command line. --help is honoured
// anywhere among the arguments, but only after parseArgs has accepted them all.
int runCli(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    const auto args = parseArgs(argc, argv, err);
    if (!args) return 2;
    if (args->flags.contains("--help")) {
        out << USAGE;
        return 0;
    }
    const auto& w = args->words;
    // keygen and pubkey are routed before the storage checks, so they run without --data-dir or
    // --database; "model publish" falls through and needs storage.
    if (!w.empty() && w[0] == "model" && w.size() == 2 && (w[1] == "keygen" || w[1] == "pubkey"))
        return modelCommand(*args, out, err);
    if (!w.empty() && w[0] == "config" && w.size() == 2 && w[1] == "defaults") return configCommand(*args, out, err);
    StorageOptions storage;
    // This storage only validates the database choice and password file; a problem is a usage
    // error, and the handlers build their own storage again through storageOf.
    if (auto problem = resolveDatabase(storage, valueOf(*args, "--database"), valueOf(*args, "--database-password-file")))
        return usageError(err, *problem);
    // Either a data folder or a resolved database URL must be present for serving and for every
    // remaining command.
    if (!args->values.contains("--data-dir") && storage.databaseUrl.empty())
        return usageError(err, "--data-dir is required");
    if (w.empty()) {
        const auto options = serverOptions(*args, err);
        if (!options) return 2;
        return serve(*options, out, err);
    }
    if (w[0] == "user") return userCommand(*args, in, out, err);
    if (w[0] == "config") return configCommand(*args, out, err);
    if (w[0] == "model") return modelCommand(*args, out, err);
    if (w[0] == "incidents" || w[0] == "devices" || w[0] == "telemetry") return listCommand(*args, out, err);
    // Any other first word, such as a misspelt command group, is a usage error that names it.
    return usageError(err, "unknown command \"" + w[0] + "\"");
}

}  // namespace fl::server
