#pragma once

#include "incidents/migration_runner.h"

namespace fl {

// The incident database's schema history. Append new migrations; never edit an applied one.
MigrationRunner incidentMigrations();

}  // namespace fl
