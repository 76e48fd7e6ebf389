#pragma once
// Connection failures in the user's words. Pure functions.
#include <string>

#include "db/pg_error.h"

namespace limpera::db {

// True when the error says the server refused TLS: the server's own wording
// ("server refused TLS", "refused TLS connection") and libpq's ("server does
// not support SSL, but SSL was required").
bool IsTLSRefused(const pg::Error& err);
bool IsTLSRefused(const pg::Error* err);  // false for null

// The Portuguese message shown to the user for a failed connection.
std::string FriendlyConnError(const pg::Error& err);

}  // namespace limpera::db
