#pragma once
// Test access to the throwaway PostgreSQL clusters that scripts/pg starts.
// The addresses come from LIMPERA_PG_* (TLS cluster) and LIMPERA_PG_PLAIN_*
// (cluster that refuses TLS); a missing variable is a clear failure, not a skip.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_params.h"
#include "db/pg_conn.h"

namespace limpera::testsupport {

struct PgServer {
  std::string host;
  int port = 0;
  std::string user;      // a superuser
  std::string password;
  bool tls = true;       // false for the cluster that refuses TLS
};

// The TLS cluster (LIMPERA_PG_…) or the plain one (LIMPERA_PG_PLAIN_…); the
// error names the missing variable.
std::expected<PgServer, std::string> TlsServer();
std::expected<PgServer, std::string> PlainServer();
// The version matrix's server of one major (LIMPERA_PG<major>_…, TLS), and
// the majors scripts/test started (LIMPERA_MATRIX_MAJORS; empty when unset).
std::expected<PgServer, std::string> ServerOfMajor(int major);
std::vector<int> MatrixMajors();

// A name no other test run uses: prefix + pid + counter + random suffix,
// lower case, safe as an unquoted identifier.
std::string UniqueName(std::string_view prefix);

// Opens a session on the server as the given login (superuser by default).
std::expected<db::pg::Conn, std::string> OpenSession(const PgServer& server, std::string_view dbname,
                                                     std::string_view user = {}, std::string_view password = {});

// A fresh database for one test suite, dropped (with its sessions) on destruction,
// together with every role made by CreateRole.
class TestDatabase {
 public:
  static std::expected<std::unique_ptr<TestDatabase>, std::string> Create(const PgServer& server, std::string_view prefix);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const PgServer& server() const { return server_; }

  // Runs the SQL as the superuser in a session of its own, then makes the
  // session's statistics visible to others before returning.
  std::expected<void, std::string> Run(std::string_view sql) const;
  // A superuser session on this database.
  std::expected<db::pg::Conn, std::string> Open() const;
  // Parameters that reach this database as the superuser, or as another login.
  db::ConnectionParams Params() const;
  db::ConnectionParams ParamsAs(std::string_view user, std::string_view password) const;

  // Creates a login role with a unique name and the given extra attributes
  // (e.g. "" or "SUPERUSER"); its password is returned through *password.
  std::expected<std::string, std::string> CreateRole(std::string_view attributes, std::string* password);

 private:
  TestDatabase(PgServer server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  PgServer server_;
  std::string name_;
  std::vector<std::string> roles_;
};

}  // namespace limpera::testsupport
