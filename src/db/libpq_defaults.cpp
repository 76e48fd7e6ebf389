#include "db/libpq_defaults.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace limpera::db {
namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// libpq's own choice of password file: PGPASSFILE, else .pgpass in the home folder.
std::optional<std::string> passfile(const std::optional<std::string>& given) {
  std::optional<std::string> path = given;
  if (!path) {
    if (auto home = env("HOME")) path = *home + "/.pgpass";
  }
  if (path && exists(*path)) return path;
  return std::nullopt;
}

}  // namespace

LibpqDefaults ReadLibpqDefaults() {
  LibpqDefaults d;
  d.passwordInEnvironment = env("PGPASSWORD").has_value();
  d.service = env("PGSERVICE");
  Options opts(PQconndefaults(), &PQconninfoFree);
  std::optional<std::string> passfileGiven;
  for (const PQconninfoOption* o = opts.get(); o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    const std::string_view key = o->keyword;
    const std::string val = o->val;
    // A value equal to the built-in default was not chosen by anyone.
    const bool builtIn = o->compiled && val == o->compiled;
    if (key == "host") d.host = val;
    else if (key == "port" && !builtIn) {
      char* end = nullptr;
      const long n = std::strtol(val.c_str(), &end, 10);
      if (end && *end == '\0' && n > 0 && n <= 65535) d.port = static_cast<int>(n);
    } else if (key == "user") d.user = val;
    else if (key == "dbname") d.dbname = val;
    else if (key == "sslmode" && !builtIn) d.sslmode = val;
    else if (key == "passfile") passfileGiven = val;
  }
  d.passfile = passfile(passfileGiven);
  return d;
}

}  // namespace limpera::db
