#pragma once

#include "server/database.h"

#include <filesystem>
#include <memory>
#include <string>

namespace fl::server {

inline constexpr const char* DATABASE_FILE_NAME = "ferrowline-server.sqlite";

// Creates the data folder (0700) if needed, opens the database (0600) and brings its schema up to
// date. An existing folder open to others is tightened when it is empty or already ours, and
// refused otherwise. Throws DatabaseError, std::filesystem_error or std::runtime_error.
std::unique_ptr<Database> openDataFolder(const std::filesystem::path& dir);

}  // namespace fl::server
