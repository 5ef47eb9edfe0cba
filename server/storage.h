#pragma once

// Where the server keeps its data: SQLite in the data folder (the default), or a PostgreSQL
// database shared by several server processes. Either way the schema is brought up to date.

#include "server/database.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace fl::server {

inline constexpr const char* DATABASE_URL_VARIABLE = "FERROWLINE_DATABASE_URL";
inline constexpr const char* DATABASE_PASSWORD_FILE_VARIABLE = "FERROWLINE_DATABASE_PASSWORD_FILE";

struct StorageOptions {
    std::filesystem::path dataDir;  // may be empty with a database URL
    std::string databaseUrl;        // "postgresql://..."; empty: SQLite in dataDir
    std::optional<std::string> databasePassword;
    std::size_t connections = 16;   // most PostgreSQL connections held at once
};

// Fills databaseUrl and databasePassword from the command line's values and the environment.
// A password never comes from the command line: a URL given there that holds one is refused (the
// environment variable may hold one). Returns the problem, or nullopt.
std::optional<std::string> resolveDatabase(StorageOptions& options, const std::optional<std::string>& urlOption,
                                           const std::optional<std::string>& passwordFileOption);

// Opens the store and applies the migrations. Throws DatabaseError (DatabaseUnavailable when the
// database server cannot be reached) or the data folder's errors.
std::unique_ptr<Database> openStorage(const StorageOptions& options);

}  // namespace fl::server
