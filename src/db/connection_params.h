#pragma once
// How to reach one server: fixed when the user connects.
#include <string>

namespace limpera::db {

struct ConnectionParams {
  std::string Host;
  int Port = 5432;        // carried to the session as an unsigned 16-bit number
  std::string User;
  std::string Password;   // held in memory only; never logged
  std::string Dbname;     // used whenever an operation is given an empty database name

  bool operator==(const ConnectionParams&) const = default;
};

}  // namespace limpera::db
