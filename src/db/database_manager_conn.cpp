// Opening, checking and re-opening connections; the identity queries.
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/database_manager.h"
#include "db/failure_memory.h"
#include "db/libpq_defaults.h"
#include "db/server_version.h"

namespace limpera::db {

DatabaseManager::DatabaseManager(ConnectionParams params) : params_(std::move(params)) {}

std::shared_ptr<const DatabaseManager> New(ConnectionParams params) {
  return std::make_shared<const DatabaseManager>(std::move(params));
}

// An empty name stands for the database of the connection parameters.
std::string DatabaseManager::dbOrDefault(std::string_view dbname) const {
  return dbname.empty() ? params_.dbname : std::string(dbname);
}

std::expected<pg::Conn, pg::Error> DatabaseManager::connect(std::string_view dbname, bool useTLS, SessionRole role,
                                                            const pg::SessionWatch& watch,
                                                            std::vector<std::string>& lines) const {
  pg::ConnectSettings s;
  s.host = params_.host;
  s.port = static_cast<std::uint16_t>(params_.port);
  s.user = params_.user;
  s.password = params_.password;
  s.dbname = dbOrDefault(dbname);
  s.tls = useTLS;
  s.connectTimeoutS = 10;
  s.applicationName = std::string(AppNameOf(role));
  s.watch = watch;
  // The user's own sslmode (PGSSLMODE, the service file) is theirs to keep:
  // no TLS of ours, no plain retry.
  std::optional<std::string> userTls;
  if (params_.libpqDefaults) {
    s.libpqDefaults = true;
    userTls = ReadLibpqDefaults().sslmode;
    s.libpqTls = userTls.has_value();
  }
  const std::string tlsText = userTls ? "sslmode=" + *userTls : fmt::format("tls={}", useTLS);
  lines.push_back(fmt::format("Abrindo conexao: {}:{}/{} user={} ({})", params_.host, params_.port, s.dbname,
                              params_.user, tlsText));
  auto conn = pg::Conn::Open(s);
  if (!conn && useTLS && !userTls) {
    lines.push_back(
        fmt::format("Tentativa TLS falhou para {}:{}/{}: {}", params_.host, params_.port, s.dbname, conn.error().message));
  }
  return conn;
}

std::expected<pg::Conn, pg::Error> DatabaseManager::Connect(std::string_view dbname, SessionRole role,
                                                            const pg::SessionWatch& watch) const {
  // The lines of the attempts are written once the outcome is known: a
  // failure that repeats the previous one for the same target (a server that
  // stays down while the page polls) is not news and stays out of the log.
  std::vector<std::string> lines;
  auto conn = connect(dbname, true, role, watch, lines);
  if (!conn && conn.error().IsTLSRefused() && !(params_.libpqDefaults && ReadLibpqDefaults().sslmode)) {
    lines.emplace_back("Servidor recusou TLS — tentando conexão sem criptografia");
    conn = connect(dbname, false, role, watch, lines);
  }
  // A server older than every statement here can work on: refused now,
  // rather than a diagnosis and a run that fail statement by statement.
  if (conn && !IsSupportedServer(conn->ServerVersionNum())) {
    const int version = conn->ServerVersionNum();
    lines.push_back(fmt::format("Servidor PostgreSQL {} não suportado (mínimo: {}) — conexão encerrada",
                                ServerVersionText(version), kOldestServerVersionNum / 10000));
    conn->Close();
    conn = std::unexpected(UnsupportedServer(version));
  }
  const std::string target =
      fmt::format("{}@{}:{}/{}", params_.user, params_.host, params_.port, dbOrDefault(dbname));
  bool news = true;
  if (conn) ConnectFailures().Reached(target);
  else news = ConnectFailures().Failed(target, conn.error().message);
  for (const auto& line : lines) {
    if (news) spdlog::info("{}", line);
    else spdlog::debug("{}", line);
  }
  if (!conn) return conn;
  spdlog::info("Conexão aberta com sucesso (sessão {})", conn->BackendPID());
  // The catalogue scans of a diagnosis and a run are estimated above the
  // server's JIT threshold in a database of thousands of tables, and
  // compiling them costs more than running them (74 against 148 ms for the
  // candidate statement at 10,000 tables). Where the setting is refused,
  // the session keeps the server's own.
  (void)conn->Exec("SET jit = off");
  return conn;
}

// Any failed query counts as not alive, even one that failed because the session is busy.
// EnsureConnection tells that case apart.
bool DatabaseManager::IsAlive(pg::Conn& conn) const {
  if (!conn.IsOpen()) return false;
  return conn.QueryValue<std::int32_t>("SELECT 1;").has_value();
}

std::expected<void, pg::Error> DatabaseManager::EnsureConnection(pg::Conn& conn, std::string_view dbname,
                                                                  SessionRole role,
                                                                  const pg::SessionWatch& watch) const {
  if (conn.IsOpen()) {
    auto ping = conn.QueryValue<std::int32_t>("SELECT 1;");
    if (ping) return {};
    // Another thread is inside a statement on this session (a monitor that
    // outlived its stop): replacing it now would pull it from under that
    // thread. The caller opens a fresh connection of its own instead.
    if (ping.error().kind == pg::ErrorKind::Busy) return std::unexpected(ping.error());
  }
  conn.Close();
  spdlog::info("Conexão perdida — reconectando a {}", dbname);
  auto fresh = Connect(dbname, role, watch);
  if (!fresh) return std::unexpected(fresh.error());
  conn = std::move(*fresh);
  return {};
}

std::expected<std::string, pg::Error> DatabaseManager::GetServerVersion(pg::Conn& conn) const {
  return conn.QueryValue<std::string>("SELECT version();");
}

// Uses a short-lived connection of its own to the configured database, which is enough because
// pg_database is shared by the whole server.
std::expected<std::vector<std::string>, pg::Error> DatabaseManager::ListDatabases() const {
  auto conn = Connect("");
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->Exec(
      "SELECT datname FROM pg_database WHERE datallowconn = true AND datname NOT IN ('template0', 'template1') "
      "ORDER BY datname;");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(r->Rows()));
  for (int i = 0; i < r->Rows(); ++i) {
    auto name = r->Value<std::string>(i, 0);
    // One unreadable name fails the call, so a returned list is never partial.
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  spdlog::info("Bancos encontrados: {}", joined);
  return names;
}

// The two queries are independent: if one fails, its fields keep their defaults and the other's
// are still filled.
ServerIdentity DatabaseManager::GetServerIdentity(pg::Conn& conn) const {
  ServerIdentity id;
  // Over a Unix socket both functions return NULL, and NULL would swallow the whole concatenation.
  // With coalesce the result is then just ":".
  if (auto addr = conn.QueryValue<std::string>(
          "SELECT coalesce(host(inet_server_addr()), '') || ':' || coalesce(inet_server_port()::text, '')")) {
    id.addr = std::move(*addr);
  }
  if (auto r = conn.Exec("SELECT current_database(), current_user;"); r && r->Rows() == 1) {
    if (auto row = r->Row<std::string, std::string>(0)) std::tie(id.database, id.user) = std::move(*row);
  }
  return id;
}

}  // namespace limpera::db
