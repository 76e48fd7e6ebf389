#include "support/pg_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace limpera::testsupport {
namespace {

std::expected<PgServer, std::string> fromEnv(const std::string& prefix, bool tls) {
  PgServer s;
  s.tls = tls;
  // An empty variable counts as unset, so the error names the first one that is missing in this
  // order.
  for (auto [suffix, target] : {std::pair<const char*, std::string*>{"HOST", &s.host}, {"USER", &s.user},
                                {"PASSWORD", &s.password}}) {
    const char* v = std::getenv((prefix + suffix).c_str());
    if (!v || !*v) return std::unexpected(fmt::format("{}{} is not set: start the test clusters with scripts/pg (or run scripts/test)", prefix, suffix));
    *target = v;
  }
  const char* port = std::getenv((prefix + "PORT").c_str());
  if (!port || !*port) return std::unexpected(fmt::format("{}PORT is not set: start the test clusters with scripts/pg (or run scripts/test)", prefix));
  // atoi gives 0 for text that does not begin with a number, so "abc" is refused by the range
  // check below.
  s.port = std::atoi(port);
  if (s.port <= 0 || s.port > 65535) return std::unexpected(fmt::format("{}PORT is not a port: {}", prefix, port));
  return s;
}

std::expected<void, std::string> exec(db::pg::Conn& c, std::string_view sql) {
  auto r = c.Exec(sql);
  // At most 300 characters of the SQL go into the message, which keeps a long script from burying
  // the server's error.
  if (!r) return std::unexpected(fmt::format("{} -- in: {}", r.error().message, sql.substr(0, 300)));
  return {};
}

}  // namespace

std::expected<PgServer, std::string> TlsServer() { return fromEnv("LIMPERA_PG_", true); }
std::expected<PgServer, std::string> PlainServer() { return fromEnv("LIMPERA_PG_PLAIN_", false); }
std::expected<PgServer, std::string> ServerOfMajor(int major) { return fromEnv(fmt::format("LIMPERA_PG{}_", major), true); }

std::vector<int> MatrixMajors() {
  std::vector<int> out;
  const char* v = std::getenv("LIMPERA_MATRIX_MAJORS");
  std::istringstream in(v ? v : "");
  for (int major = 0; in >> major;) out.push_back(major);
  return out;
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter separates names within a process, the pid separates processes running together,
  // and up to six random hex digits separate runs that get the same pid again.
  return fmt::format("{}_{}_{}_{:x}", prefix, getpid(), counter++, rd() & 0xffffff);
}

std::expected<db::pg::Conn, std::string> OpenSession(const PgServer& server, std::string_view dbname,
                                                     std::string_view user, std::string_view password) {
  db::pg::ConnectSettings s;
  s.host = server.host;
  s.port = static_cast<std::uint16_t>(server.port);
  s.user = user.empty() ? server.user : std::string(user);
  // Without a user the superuser's password is taken and the password argument is ignored.
  s.password = user.empty() ? server.password : std::string(password);
  s.dbname = dbname;
  s.tls = server.tls;
  auto c = db::pg::Conn::Open(s);
  if (!c) return std::unexpected(c.error().message);
  return std::move(*c);
}

std::expected<std::unique_ptr<TestDatabase>, std::string> TestDatabase::Create(const PgServer& server,
                                                                               std::string_view prefix) {
  // The database does not exist yet, so the statement is sent from a session on "postgres"; the
  // destructor does the same because a session cannot drop the database it is connected to.
  auto admin = OpenSession(server, "postgres");
  if (!admin) return std::unexpected(admin.error());
  std::string name = UniqueName(prefix);
  if (auto r = exec(*admin, fmt::format("CREATE DATABASE {}", name)); !r) return std::unexpected(r.error());
  return std::unique_ptr<TestDatabase>(new TestDatabase(server, std::move(name)));
}

TestDatabase::~TestDatabase() {
  auto admin = OpenSession(server_, "postgres");
  if (!admin) return;
  // WITH (FORCE) came with 13; before, the sessions are ended first.
  if (admin->ServerVersionNum() < 130000) {
    (void)admin->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                      db::pg::Params(name_));
    (void)admin->Exec(fmt::format("DROP DATABASE IF EXISTS {}", name_));
  } else {
    (void)admin->Exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  }
  for (const auto& role : roles_) (void)admin->Exec(fmt::format("DROP ROLE IF EXISTS {}", role));
}

std::expected<void, std::string> TestDatabase::Run(std::string_view sql) const {
  auto c = Open();
  if (!c) return std::unexpected(c.error());
  if (auto r = exec(*c, sql); !r) return r;
  // Counts are sent to the shared statistics when the session goes idle;
  // forcing that flush here makes them visible before this call returns.
  // Before 15 a statistics process collects them, a moment after the
  // session sent them: the caller waits for what it needs to see.
  if (c->ServerVersionNum() < 150000) return {};
  if (auto r = exec(*c, "SELECT pg_stat_force_next_flush()"); !r) return r;
  return exec(*c, "SELECT 1");
}

std::expected<db::pg::Conn, std::string> TestDatabase::Open() const { return OpenSession(server_, name_); }

db::ConnectionParams TestDatabase::Params() const { return ParamsAs(server_.user, server_.password); }

db::ConnectionParams TestDatabase::ParamsAs(std::string_view user, std::string_view password) const {
  return db::ConnectionParams{server_.host, server_.port, std::string(user), std::string(password), name_};
}

std::expected<std::string, std::string> TestDatabase::CreateRole(std::string_view attributes, std::string* password) {
  auto c = Open();
  if (!c) return std::unexpected(c.error());
  std::string role = UniqueName("limpera_role");
  std::string pw = UniqueName("pw");
  if (auto r = exec(*c, fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}' {}", role, pw, attributes)); !r) {
    return std::unexpected(r.error());
  }
  // Recorded before the grant, so the destructor drops the role even if the grant fails.
  roles_.push_back(role);
  // Objects granted in this database go with it; the role can then be dropped.
  (void)exec(*c, fmt::format("GRANT CONNECT ON DATABASE {} TO {}", name_, role));
  if (password) *password = pw;
  return role;
}

}  // namespace limpera::testsupport
