#pragma once
// What libpq itself would use for the parameters a connection leaves out:
// the PG* environment variables (PGHOST, PGPORT, PGUSER, PGDATABASE,
// PGSSLMODE, PGSERVICE, …) and the service file they may name, read by libpq
// (PQconndefaults), not by us.
#include <optional>
#include <string>

namespace limpera::db {

struct LibpqDefaults {
  // Each absent when neither the environment nor the service names one.
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> user;  // PGUSER, the service's, else the system login name
  std::optional<std::string> dbname;
  std::optional<std::string> service;  // PGSERVICE
  // The sslmode the environment or service chose; absent: libpq's built-in
  // default, which limpera replaces by its own TLS-first choice.
  std::optional<std::string> sslmode;
  // PGPASSWORD is set (its value is never read here).
  bool passwordInEnvironment = false;
  // The password file libpq reads (PGPASSFILE, else ~/.pgpass) when it
  // exists; absent otherwise.
  std::optional<std::string> passfile;
};

// Reads them now (the environment and the service file may change between
// calls). Any thread; no network.
LibpqDefaults ReadLibpqDefaults();

}  // namespace limpera::db
