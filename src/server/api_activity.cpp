/*
 * Measures the activity of the session's selected database on request and answers with one flat
 * JSON object. The handler copies what it needs from the shared state, opens a connection of its
 * own, measures, records the sample in the state and then builds the reply. A missing selection, a
 * failed connection and a failed measurement all give the same "not available" reply.
 */
#include "server/api_activity.h"

#include <array>
#include <ctime>

#include "db/database_manager.h"
#include "platform/local_time.h"
#include "server/api_session.h"

namespace limpera::server {
namespace {

using nlohmann::json;

// "ok" stays true: having nothing to measure is a normal answer, told apart by "available".
json notAvailable() { return {{"ok", true}, {"available", false}}; }

// Local wall-clock time without a zone: "2026-03-07 14:05:09".
std::string localStamp(ActClock::time_point now) {
  const std::time_t t = ActClock::to_time_t(now);
  const std::tm tm = platform::ToLocalTime(t).value_or(platform::LocalTime{}).fields;
  std::array<char, 32> buf{};
  // The text takes 19 characters of the 32, and n leaves out the terminating zero.
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data(), n);
}

}  // namespace

json sessionsJSON(const std::vector<db::ActivitySession>& sessions) {
  json out = json::array();
  for (const auto& s : sessions) {
    out.push_back({
        {"pid", s.PID},
        {"app", s.App},
        {"state", s.State},
        {"xact_age_s", s.XactAgeS},
        {"query_age_s", s.QueryAgeS},
        {"holds_xid", s.HoldsXid},
        {"last_query", s.LastQuery},
    });
  }
  return out;
}

json apiActivity(AppState& state, const RouteContext&) {
  std::shared_ptr<const db::DatabaseManager> mgr;
  std::string dbname;
  {
    // Held only for the copies, so slow database work does not block other users of the state. The
    // copied shared_ptr keeps the manager alive even if the session's one is replaced meanwhile.
    std::lock_guard lock(state.mu);
    mgr = state.db;
    dbname = state.dbname;
  }
  if (!mgr || dbname.empty()) return notAvailable();

  auto conn = mgr->Connect(dbname);
  if (!conn) return notAvailable();
  auto level = mgr->GetActivityLevel(*conn, dbname);
  if (!level) return notAvailable();

  // Recorded before recentDanger is asked, so that the answer can take this sample into account.
  state.recordActivity(dbname, level->Level, level->IdleInTx, level->LongestXactSec, level->BlockedConns);
  const auto recent = state.recentDanger(dbname);
  // Needs the connection still open, hence before Close.
  const auto id = dbServerIdentity(*mgr, *conn);
  conn->Close();

  json reply = json::object();
  reply["ok"] = true;
  reply["available"] = true;
  reply["dbname"] = dbname;
  reply["server_addr"] = id.Addr;
  reply["connected_db"] = id.Database;
  reply["conn_user"] = id.User;
  reply["measured_at"] = localStamp(ActClock::now());
  // Whole seconds since the epoch; 0 here and in the next field means no recent danger.
  reply["recent_danger_epoch"] =
      recent ? std::chrono::duration_cast<std::chrono::seconds>(recent->when.time_since_epoch()).count() : 0;
  reply["recent_max_xact_s"] = recent ? recent->maxXact : 0;
  reply["total_conns"] = level->TotalConns;
  reply["active_queries"] = level->ActiveQueries;
  reply["open_tx"] = level->OpenTx;
  reply["idle_in_tx"] = level->IdleInTx;
  reply["idle_in_tx_aborted"] = level->IdleInTxAborted;
  reply["xid_lock_conns"] = level->XidLockConns;
  reply["blocked_conns"] = level->BlockedConns;
  reply["max_connections"] = level->MaxConnections;
  reply["longest_xact_s"] = level->LongestXactSec;
  reply["longest_xact_pretty"] = db::HumanDur(level->LongestXactSec);
  reply["longest_query_s"] = level->LongestQuerySec;
  reply["longest_query_pretty"] = db::HumanDur(level->LongestQuerySec);
  reply["level"] = level->Level;
  reply["label"] = level->Label;
  reply["message"] = level->Message;
  reply["restricted"] = level->Restricted;
  reply["problem_sessions"] = sessionsJSON(level->Sessions);
  return reply;
}

}  // namespace limpera::server
