/*
 * Decides from command-line values and the environment whether the server uses SQLite in the data
 * folder or PostgreSQL, and opens the chosen store. resolveDatabase has to run first to fill
 * databaseUrl and databasePassword, which openStorage then reads.
 */
#include "server/storage.h"

#include "server/data_folder.h"
#include "server/migrations.h"
#include "server/postgres_database.h"

#include <cstdlib>
#include <fstream>

namespace fl::server {

std::optional<std::string> resolveDatabase(StorageOptions& options, const std::optional<std::string>& urlOption,
                                           const std::optional<std::string>& passwordFileOption) {
    const char* fromEnvironment = std::getenv(DATABASE_URL_VARIABLE);
    // The command line wins over the environment variable, and an empty variable counts as unset.
    if (urlOption) {
        options.databaseUrl = *urlOption;
    } else if (fromEnvironment && *fromEnvironment) {
        options.databaseUrl = fromEnvironment;
    }
    if (options.databaseUrl.empty()) {
        if (passwordFileOption) return std::string("--database-password-file needs a --database");
        return std::nullopt;
    }
    if (!isPostgresUrl(options.databaseUrl))
        return std::string("--database wants a postgresql:// address");
    std::string error;
    const auto target = parsePostgresUrl(options.databaseUrl, error);
    if (!target) return "--database: " + error;
    // Command lines are visible to every user of the machine (ps, /proc).
    if (urlOption && target->hasPassword)
        return std::string("--database must not hold a password: give it in a file (--database-password-file) or "
                           "in the environment (PGPASSWORD, or the whole address in ") +
               DATABASE_URL_VARIABLE + ")";
    // The password file comes from the option, or else from its environment variable. Only an
    // address given on the command line is checked for a password.
    std::optional<std::string> file = passwordFileOption;
    if (!file) {
        const char* variable = std::getenv(DATABASE_PASSWORD_FILE_VARIABLE);
        if (variable && *variable) file = variable;
    }
    if (file) {
        std::ifstream in(*file);
        if (!in) return "cannot read the database password file " + *file;
        std::string password;
        // Only the first line is used, with trailing CR and LF removed, so a file ending in a
        // newline or with CRLF endings still works.
        std::getline(in, password);
        while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
        if (password.empty()) return "the database password file " + *file + " is empty";
        options.databasePassword = password;
    }
    return std::nullopt;
}

std::unique_ptr<Database> openStorage(const StorageOptions& options) {
    // Without an address the data folder is opened; migrations are applied here only for
    // PostgreSQL.
    if (options.databaseUrl.empty()) return openDataFolder(options.dataDir);
    std::unique_ptr<Database> db =
        std::make_unique<PostgresDatabase>(options.databaseUrl, options.databasePassword, options.connections);
    runMigrations(*db, serverMigrations());
    return db;
}

}  // namespace fl::server
