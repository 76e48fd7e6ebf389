#include "app/command_connection.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>

#include "db/conn_errors.h"
#include "db/libpq_defaults.h"
#include "platform/terminal.h"

namespace limpera::app {
namespace {

// libpq's words when the server wanted a password and none was to be had.
bool wantsPassword(const db::pg::Error& err) {
  return err.message.find("no password supplied") != std::string::npos;
}

ConnectFailure failure(const db::pg::Error& err) { return {db::FriendlyConnError(err), err.message}; }

// Host, port and user as libpq will take them, for matching the saved
// connection and for the prompt (a local socket counts as "localhost", as
// it does in the password file).
struct Target {
  std::string host;
  int port = 5432;
  std::string user;
};

Target targetOf(const db::ConnectionParams& p) {
  const auto d = db::ReadLibpqDefaults();
  Target t;
  t.host = !p.host.empty() ? p.host : d.host.value_or("localhost");
  if (t.host.starts_with('/')) t.host = "localhost";
  t.port = p.port != 0 ? p.port : d.port.value_or(5432);
  t.user = !p.user.empty() ? p.user : d.user.value_or("");
  return t;
}

std::optional<std::string> savedPassword(const settings::SettingsStore& store, const Target& t) {
  auto saved = store.Load();
  if (!saved || saved->password.empty()) return std::nullopt;
  if (saved->host != t.host || saved->port != t.port || saved->user != t.user) return std::nullopt;
  return saved->password;
}

}  // namespace

std::expected<CommandConnection, ConnectFailure> OpenCommandConnection(const CommandOptions& options,
                                                                       const settings::SettingsStore& settings) {
  db::ConnectionParams p;
  p.host = options.host;
  p.port = options.port;
  p.user = options.user;
  p.dbname = options.dbname;
  p.libpqDefaults = true;

  auto conn = db::DatabaseManager(p).Connect("");
  if (!conn && wantsPassword(conn.error())) {
    const Target t = targetOf(p);
    if (auto saved = savedPassword(settings, t)) {
      spdlog::info("Usando a senha da conexão salva para {}@{}:{}", t.user, t.host, t.port);
      p.password = std::move(*saved);
      conn = db::DatabaseManager(p).Connect("");
    }
  }
  if (!conn && wantsPassword(conn.error()) && platform::IsTerminal(platform::StandardStream::Input)) {
    const Target t = targetOf(p);
    auto typed = platform::ReadSecretFromTerminal(fmt::format("Senha de {}@{}:{}: ", t.user, t.host, t.port));
    if (typed) {
      p.password = std::move(*typed);
      conn = db::DatabaseManager(p).Connect("");
    }
  }
  if (!conn) return std::unexpected(failure(conn.error()));

  // From here on every session names the server libpq chose, so the log,
  // the events and the report say where the work went.
  const auto reached = conn->Reached();
  conn->Close();
  if (p.host.empty()) p.host = reached.host;
  if (p.port == 0) p.port = reached.port;
  if (p.user.empty()) p.user = reached.user;
  if (p.dbname.empty()) p.dbname = reached.dbname;

  CommandConnection out;
  out.db = db::New(p);
  out.params = p;
  auto list = out.db->ListDatabases();
  if (!list) return std::unexpected(failure(list.error()));
  out.databases = std::move(*list);
  auto work = out.db->Connect(p.dbname);
  if (!work) return std::unexpected(failure(work.error()));
  auto version = out.db->GetServerVersion(*work);
  work->Close();
  if (!version) return std::unexpected(ConnectFailure{"Falha na conexão: " + version.error().message, version.error().message});
  out.version = std::move(*version);
  return out;
}

}  // namespace limpera::app
