#pragma once

#include "server/database.h"

#include <vector>

namespace fl::server {

// The schema, in order; a new change is a new entry at the end, never an edit of an old one.
std::vector<Migration> serverMigrations();

}  // namespace fl::server
