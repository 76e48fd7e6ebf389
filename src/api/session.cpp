#include "api/session.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "db/libpq_defaults.h"
#include "http/body.h"
#include "session/diagnosis_json.h"
#include "api/reply.h"
#include "run/run_cancel.h"
#include "fmtutil/trim.h"
#include "platform/memory_pools.h"
#include "settings/settings_store.h"
#include "version/version.h"

namespace limpera::api {
namespace {

using nlohmann::json;

constexpr const char* kBadPort = "Porta inválida.";
constexpr const char* kNoUser = "Informe o usuário.";
// Sent as "warning" beside a successful connect when "save" was asked for
// and the settings could not be written; the page shows it.
constexpr const char* kSaveFailedWarning = "Conectado, mas não foi possível salvar a conexão.";

// Absent or of another kind: the default port. A number is truncated; a
// text must be a base-10 integer. Nothing for a text that is not one.
std::optional<std::int64_t> readPort(const json& body) {
  constexpr std::int64_t kDefault = 5432;
  auto it = body.find("port");
  if (it == body.end()) return kDefault;
  if (it->is_number()) return http::BodyInt(body, "port", kDefault);
  if (!it->is_string()) return kDefault;
  if (it->get_ref<const std::string&>().empty()) return std::nullopt;
  auto v = http::BodyIntStrict(body, "port", kDefault);
  if (!v.ok) return std::nullopt;
  return v.value;
}

int clampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

settings::SavedSettings settingsToSave(const json& body, const db::ConnectionParams& p) {
  settings::SavedSettings s;
  s.host = p.host;
  s.port = p.port;
  s.user = p.user;
  s.password = p.password;
  s.dbname = p.dbname;
  s.threshold = http::BodyFloat(body, "threshold", 1);
  s.minDead = http::BodyInt(body, "min_dead", 100);
  s.noFull = http::BodyBool(body, "no_full", false);
  s.reindex = http::BodyBool(body, "reindex", true);
  s.maxCycles = clampInt(http::BodyInt(body, "max_cycles", 10));
  return s;
}

struct Checked {
  std::vector<std::string> databases;
  std::string version;
  bool tls = false;  // the login's own connection was encrypted
};

// Lists the databases and reads the version on a connection of its own.
// The error is the reply to send.
std::expected<Checked, json> checkLogin(const db::DatabaseManager& mgr) {
  const auto& p = mgr.Params();
  auto connFailed = [&](const db::pg::Error& err) {
    spdlog::info("Conexão falhou ({}@{}:{}): {}", p.user, p.host, p.port, err.message);
    return std::unexpected(ConnectionRefusal(err));
  };
  auto list = mgr.ListDatabases();
  if (!list) return connFailed(list.error());
  auto conn = mgr.Connect(p.dbname);
  if (!conn) return connFailed(conn.error());
  auto version = mgr.GetServerVersion(*conn);
  const bool tls = conn->UsesTLS();
  conn->Close();
  if (!version) return std::unexpected(Refusal("Falha na conexão: " + version.error().message));
  return Checked{std::move(*list), std::move(*version), tls};
}

// What a poller says it already has, so that a reply carries only what it
// lacks. Without any of these parameters the reply is the whole state.
//   events_from=N  the reader holds the first N events of run `run`, and
//                  the tables' statuses those events set: it is sent the
//                  events after them and the statuses they change
//   run=S          the run_serial of the run it holds (0 or absent: none)
//   events_tail=K  at most the last K events (a page opened after a long
//                  run shows the end of its log; the statuses stay whole)
//   diagnosis=0    it needs no tables, estimates, potential, measurements
//                  or wraparound record
//   diagnosis_held=D  it holds the diagnosis of serial D (diagnosis_serial):
//                  it is sent the diagnosis only when the session's is another
//   brief=1        it needs nothing of the login: no database list, server
//                  version text, saved connection (not read from disk then),
//                  libpq's defaults or what protects the saved password
struct StateAsk {
  std::optional<std::size_t> eventsFrom;
  std::uint64_t runSerial = 0;
  std::optional<std::size_t> eventsTail;
  enum class Diagnosis { All, None, IfChanged } diagnosis = Diagnosis::All;
  std::uint64_t diagnosisHeld = 0;
  bool brief = false;
};

std::optional<std::uint64_t> readCount(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Test builds only: LIMPERA_TEST_POLL_MS (read once) is handed to the page
// in the state reply as "poll_ms", the interval of its two polls, so that
// browser tests need not sleep through the 2 s the page polls at for users.
std::optional<long> testPollInterval() {
#ifdef LIMPERA_PAGE_TEST_HOOKS
  static const std::optional<long> interval = []() -> std::optional<long> {
    const char* v = std::getenv("LIMPERA_TEST_POLL_MS");
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (!end || *end != '\0' || ms < 50 || ms > 60000) return std::nullopt;
    return ms;
  }();
  return interval;
#else
  return std::nullopt;
#endif
}

// A large reply (a diagnosis of thousands of tables, a long run's events
// for a page just opened) is built and freed in passing, and the allocator
// keeps what was freed. The page's poll, every few seconds, hands it back
// to the system at most once in kReleaseEvery.
constexpr std::chrono::seconds kReleaseEvery{10};

void releaseFreedMemoryNowAndThen() {
  static std::atomic<std::int64_t> lastAt{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastAt.load();
  if (now - last < kReleaseEvery.count() || !lastAt.compare_exchange_strong(last, now)) return;
  platform::ReleaseFreeMemory();
}

StateAsk readStateAsk(const RouteContext& ctx) {
  StateAsk ask;
  if (auto n = readCount(ctx.Query("events_from"))) {
    ask.eventsFrom = static_cast<std::size_t>(*n);
    ask.runSerial = readCount(ctx.Query("run")).value_or(0);
  }
  if (auto k = readCount(ctx.Query("events_tail")); k && *k > 0) ask.eventsTail = static_cast<std::size_t>(*k);
  if (ctx.Query("diagnosis") == "0") {
    ask.diagnosis = StateAsk::Diagnosis::None;
  } else if (auto d = readCount(ctx.Query("diagnosis_held"))) {
    ask.diagnosis = StateAsk::Diagnosis::IfChanged;
    ask.diagnosisHeld = *d;
  }
  ask.brief = ctx.Query("brief") == "1";
  return ask;
}

}  // namespace

json ApiConnect(session::AppState& state, const RouteContext& ctx) {
  const json& body = ctx.body;
  db::ConnectionParams p;
  p.host = fmtutil::TrimSpace(http::BodyStr(body, "host", "localhost"));
  // A port outside 1–65535 would be cut to 16 bits on the way to libpq and
  // reach another port than the one typed.
  auto port = readPort(body);
  if (!port || *port < 1 || *port > 65535) return Refusal(kBadPort);
  p.port = static_cast<int>(*port);
  p.user = fmtutil::TrimSpace(http::BodyStr(body, "user", ""));
  if (p.user.empty()) return Refusal(kNoUser);
  p.password = http::BodyStr(body, "password", "");
  p.dbname = fmtutil::TrimSpace(http::BodyStr(body, "dbname", "postgres"));
  if (p.dbname.empty()) p.dbname = "postgres";

  // As psql: a password left blank is libpq's to find (PGPASSWORD, the
  // password file), and so are the TLS settings the environment chose.
  p.libpqDefaults = true;
  if (p.password.empty()) {
    if (auto saved = state.Settings().Load(); saved && saved->host == p.host && saved->port == p.port && saved->user == p.user) {
      p.password = saved->password;
    }
  }

  auto mgr = db::New(p);
  auto checked = checkLogin(*mgr);
  if (!checked) return checked.error();

  // The same server, login and password as now (a page that connects twice,
  // two tabs): the session keeps its manager and selection (SetConnection).
  state.SetConnection({mgr, p, checked->databases, checked->version, checked->tls});

  json reply = {{"ok", true}, {"version", checked->version}, {"databases", checked->databases}, {"tls", checked->tls}};
  // The connection itself worked, so the reply stays a success; but the user
  // asked to remember it and must not believe it was.
  if (http::BodyBool(body, "save", false) && !state.Settings().Save(settingsToSave(body, p)))
    reply["warning"] = kSaveFailedWarning;
  return reply;
}

json ApiDisconnect(session::AppState& state, const RouteContext&) {
  // The run in progress is cancelled as the cancel endpoint does it, its
  // statement in flight included: the session it belonged to is gone, and
  // a new run must not wait for a long VACUUM FULL nobody follows any more.
  // Cancelling takes the handle's own lock, so the handle is copied out first.
  // The reply does not wait for the server's answer to the cancel request.
  if (auto run = state.Run()) run::CancelRun(*run, std::chrono::milliseconds(0));
  spdlog::info("Desconectado do servidor (estado de conexão zerado)");
  state.Disconnect();
  return {{"ok", true}};
}

http::Response ApiState(session::AppState& state, const RouteContext& ctx) {
  releaseFreedMemoryNowAndThen();
  const StateAsk ask = readStateAsk(ctx);
  const session::AppState::View view = state.Snapshot();
  const auto& conn = view.connection;
  const auto& diag = view.diagnosis;
  const auto& runInfo = view.runInfo;

  json reply = json::object();
  reply["version"] = kVersion;
  reply["connected"] = conn.db != nullptr;
  reply["tls"] = conn.tls ? json(*conn.tls) : json(nullptr);
  if (!ask.brief) {
    auto saved = state.Settings().Load();
    reply["pg_version"] = conn.pgVersion;
    reply["databases"] = conn.databases.empty() ? json(nullptr) : json(conn.databases);
    reply["saved_settings"] = saved.has_value();
    reply["saved"] = saved ? SavedPrefill(*saved) : json(nullptr);
    reply["connect_defaults"] = ConnectDefaults(db::ReadLibpqDefaults());
    reply["credential_protection"] = platform::KeyStorageText(state.Settings().KeyStorage());
  }
  reply["dbname"] = diag.dbname;
  reply["db_size_pretty"] = diag.dbSizePretty;
  reply["db_size_bytes"] = diag.dbSizeBytes ? json(*diag.dbSizeBytes) : json(nullptr);
  reply["diagnosis_serial"] = diag.serial;
  if (ask.diagnosis == StateAsk::Diagnosis::All ||
      (ask.diagnosis == StateAsk::Diagnosis::IfChanged && ask.diagnosisHeld != diag.serial)) {
    reply["tables"] = diag.tables ? *diag.tables : json(nullptr);
    reply["estimates"] = session::EstimatesByTable(diag.estimates ? *diag.estimates : json(nullptr));
    reply["potential"] = diag.potential ? *diag.potential : json(nullptr);
    reply["measurements"] = diag.measurements ? *diag.measurements : json(nullptr);
    reply["wraparound"] = diag.wraparound ? *diag.wraparound : json(nullptr);
    reply["horizon"] = diag.horizon ? *diag.horizon : json(nullptr);
    reply["statistics_reset"] = diag.statisticsReset ? *diag.statisticsReset : json(nullptr);
    reply["invalid_indexes"] = diag.invalidIndexes ? *diag.invalidIndexes : json(nullptr);
  }
  reply["analyzed_at"] = diag.analyzedAt.empty() ? json(nullptr) : json(diag.analyzedAt);
  reply["pgstattuple"] = diag.pgstattuple;
  reply["running"] = view.running;
  // Small and always current: sent whatever the page says it holds.
  reply["progress"] = session::StatementProgressJSON(view.progress);
  if (auto ms = testPollInterval()) reply["poll_ms"] = *ms;

  // A reader that holds the first events of this very run gets only the
  // rest, and the statuses they changed; one that asks for a tail, at most
  // that many of the newest events.
  std::size_t firstEvent = 0;
  std::size_t statusesFrom = 0;
  if (ask.eventsFrom) {
    const std::uint64_t serial = runInfo ? runInfo->Serial() : 0;
    const std::size_t count = runInfo ? runInfo->EventCount() : 0;
    if (runInfo && ask.runSerial == serial && *ask.eventsFrom <= count) firstEvent = statusesFrom = *ask.eventsFrom;
    if (ask.eventsTail && count - firstEvent > *ask.eventsTail) firstEvent = count - *ask.eventsTail;
    reply["run_serial"] = serial;
    reply["events_from"] = firstEvent;
  }

  auto text =
      session::ReplyWithRunInfo(std::move(reply), runInfo ? &*runInfo : nullptr, firstEvent, statusesFrom);
  if (!text) return ErrorReply(500, "Falha interna");
  http::Response res;
  res.status = 200;
  res.headers.emplace("Content-Type", "application/json; charset=utf-8");
  res.headers.emplace("Content-Length", std::to_string(text->size()));
  res.headers.emplace("Cache-Control", "no-store");
  res.body = std::move(*text);
  return res;
}

json SavedPrefill(const settings::SavedSettings& saved) {
  return {
      {"host", saved.host},
      {"port", saved.port},
      {"user", saved.user},
      {"dbname", saved.dbname},
      {"threshold", saved.threshold},
      {"min_dead", saved.minDead},
      {"reindex", saved.reindex},
      {"max_cycles", saved.maxCycles},
      {"has_password", !saved.password.empty()},
  };
}

json ConnectDefaults(const db::LibpqDefaults& d) {
  auto orNull = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  return {
      {"host", orNull(d.host)},
      {"port", orNull(d.port)},
      {"user", orNull(d.user)},
      {"dbname", orNull(d.dbname)},
      {"service", orNull(d.service)},
      {"sslmode", orNull(d.sslmode)},
      {"password_env", d.passwordInEnvironment},
      {"passfile", orNull(d.passfile)},
  };
}

db::ServerIdentity DbServerIdentity(const db::DatabaseManager& mgr, db::pg::Conn& conn) {
  return mgr.GetServerIdentity(conn);
}

}  // namespace limpera::api
