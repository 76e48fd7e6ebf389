#include "api/activity.h"

#include <array>
#include <ctime>

#include "db/database_manager.h"
#include "api/session.h"
#include "platform/local_time.h"

namespace limpera::api {
namespace {

using nlohmann::json;

// "ok" stays true because this is an answer, not an error; a reader has to test "available" before
// using any other field, as none is present.
json notAvailable() { return {{"ok", true}, {"available", false}}; }

// Local wall-clock time without a zone: "2026-03-07 14:05:09".
std::string localStamp(session::ActClock::time_point now) {
  const std::time_t t = session::ActClock::to_time_t(now);
  const std::tm tm = platform::ToLocalTime(t).value_or(platform::LocalTime{}).fields;
  std::array<char, 32> buf{};
  // The stamp takes 19 characters plus the terminator, well within the buffer; strftime returns 0
  // when text does not fit, which would give an empty string.
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

}  // namespace

json SessionsJSON(const std::vector<db::ActivitySession>& sessions) {
  // Made an array up front so that no sessions gives [] rather than null.
  json out = json::array();
  for (const auto& s : sessions) {
    out.push_back({
        {"pid", s.pid},
        {"app", s.app},
        {"state", s.state},
        {"xact_age_s", s.xactAgeS},
        {"query_age_s", s.queryAgeS},
        {"holds_xid", s.holdsXid},
        {"last_query", s.lastQuery},
        {"user", s.user},
        {"client_addr", s.clientAddr},
        {"wait_event_type", s.waitEventType},
        {"wait_event", s.waitEvent},
        {"blocked_by", s.blockedBy},
        {"query", s.query},
        {"query_cut", s.queryCut},
    });
  }
  return out;
}

json ApiActivity(session::AppState& state, const RouteContext&) {
  const auto [mgr, dbname] = state.SelectedDatabase();
  if (!mgr || dbname.empty()) return notAvailable();

  auto conn = mgr->Connect(dbname);
  if (!conn) return notAvailable();
  // What this process itself does there is not the database's activity: the
  // run's work and monitor sessions are left out (by PID, as the measuring
  // session is), not every session that calls itself limpera.
  const auto run = state.Run();
  const std::vector<std::int32_t> own = run ? run->BackendPIDs(mgr.get()) : std::vector<std::int32_t>{};
  auto level = mgr->GetActivityLevel(*conn, dbname, own);
  if (!level) return notAvailable();

  state.RecordActivity(dbname, level->level, level->idleInTx, level->longestXactSec, level->blockedConns);
  const auto recent = state.RecentDanger(dbname);
  const auto id = DbServerIdentity(*mgr, *conn);
  const bool tls = conn->UsesTLS();
  conn->Close();

  json reply = json::object();
  reply["ok"] = true;
  reply["available"] = true;
  reply["dbname"] = dbname;
  reply["server_addr"] = id.addr;
  reply["connected_db"] = id.database;
  reply["conn_user"] = id.user;
  // The measuring connection is opened as every other: whether it is
  // encrypted now says whether the session's connections are.
  reply["tls"] = tls;
  reply["measured_at"] = localStamp(session::ActClock::now());
  reply["recent_danger_epoch"] =
      recent ? std::chrono::duration_cast<std::chrono::seconds>(recent->when.time_since_epoch()).count() : 0;
  reply["recent_max_xact_s"] = recent ? recent->maxXact : 0;
  reply["total_conns"] = level->totalConns;
  reply["active_queries"] = level->activeQueries;
  reply["open_tx"] = level->openTx;
  reply["idle_in_tx"] = level->idleInTx;
  reply["idle_in_tx_aborted"] = level->idleInTxAborted;
  reply["xid_lock_conns"] = level->xidLockConns;
  reply["blocked_conns"] = level->blockedConns;
  reply["max_connections"] = level->maxConnections;
  reply["longest_xact_s"] = level->longestXactSec;
  reply["longest_xact_pretty"] = db::HumanDur(level->longestXactSec);
  reply["longest_query_s"] = level->longestQuerySec;
  reply["longest_query_pretty"] = db::HumanDur(level->longestQuerySec);
  reply["level"] = level->level;
  reply["label"] = level->label;
  reply["message"] = level->message;
  reply["restricted"] = level->restricted;
  reply["problem_sessions"] = SessionsJSON(level->sessions);
  return reply;
}

}  // namespace limpera::api
