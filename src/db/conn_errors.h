#pragma once
// Connection failures in the user's words. Pure functions.
#include <string>

#include "db/pg_error.h"

namespace limpera::db {

// The Portuguese message shown to the user for a failed connection.
std::string FriendlyConnError(const pg::Error& err);

}  // namespace limpera::db
