#include "run/rebuild_leftovers.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "fmtutil/log_text.h"
#include "run/quoted_text.h"
#include "run/run_cancel.h"
#include "run/run_records.h"
#include "run/target_match.h"
#include "vacuum/monitored_sql.h"

namespace limpera::run {
namespace {

using nlohmann::json;

// Which cancel stops a series of drops: the user's first (the drops belong
// to a table's rebuild, which that cancel stops), or the second (the
// clean-up after a rebuild the first one stopped).
enum class StopAt { FirstCancel, SecondCancel };

bool stopped(const RunContext& run, StopAt at) {
  return at == StopAt::FirstCancel ? run.Cancelled() : RunCancelledAgain(run.State());
}

const char* stoppedReason(StopAt at) {
  return at == StopAt::FirstCancel ? kDropCancelledReason : kDropCancelledAgainReason;
}

// The server may be restarting when the rebuild lost its connection: a
// refused attempt is retried until the window closes or the user stops the
// clean-up.
std::expected<void, db::pg::Error> reopen(const RunContext& run, const RunConnections& conns,
                                          std::shared_ptr<db::pg::Conn>& slot, std::chrono::milliseconds window,
                                          StopAt at) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto ok = conns.Ensure(slot);
    if (ok || std::chrono::steady_clock::now() >= until || stopped(run, at)) return ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Doubles each single quote, so a'b becomes 'a''b'.
std::string sqlLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// For a DBA when the clean-up could not look: lists the drop statements of
// every leftover-named invalid index of the table and its TOAST table.
std::string findLeftoversQuery(const db::UserTable& t) {
  // Quoted twice: first as an identifier, then as a string literal that regclass resolves when the
  // query runs.
  const std::string rel = sqlLiteral(db::QualifiedName(t.schema, t.name)) + "::regclass";
  return "SELECT format('DROP INDEX CONCURRENTLY %s;', i.indexrelid::regclass) FROM pg_index i "
         "JOIN pg_class c ON c.oid = i.indexrelid WHERE NOT i.indisvalid AND c.relname ~ '_cc(new|old)[0-9]*$' "
         "AND i.indrelid IN (" + rel + ", (SELECT reltoastrelid FROM pg_class WHERE oid = " + rel + "))";
}

enum class Drop { Done, Failed, Stopped };

// One DROP INDEX CONCURRENTLY on the work connection under a monitor, the
// work connection named as the target a cancel stops.
Drop dropOne(const RunContext& run, RunConnections& conns, const std::string& sql, const PhaseMonitoring& monitoring,
             const RunTimings& timings, StopAt at) {
  if (stopped(run, at)) return Drop::Stopped;
  run.SetTarget(conns.work);
  // A cancel between the test above and the target being set found no
  // statement to stop: it is seen here, before the drop is sent.
  if (stopped(run, at)) {
    run.ClearTarget();
    return Drop::Stopped;
  }
  const bool ok = vacuum::RunMonitoredSQL(conns.db, conns.work, conns.monitor, sql, monitoring.canTerminate,
                                          [](const std::string&) {}, timings.monitor, monitoring.onSession,
                                          monitoring.neverTerminate);
  run.ClearTarget();
  if (ok) return Drop::Done;
  return stopped(run, at) ? Drop::Stopped : Drop::Failed;
}

// The statement goes into the log escaped: a name may hold line breaks,
// which a log line must not carry (the report keeps it as it is).
void noteNotDropped(RebuildLeftovers& out, const std::string& name, const std::string& sql, std::string reason,
                    bool logReason) {
  if (logReason) spdlog::info("Índice inválido não removido: {} ({})", name, reason);
  spdlog::info("Para remover à mão: {}", fmtutil::LogSafe(sql));
  out.notDropped.push_back({name, sql, std::move(reason)});
}

// Drops each of `leftovers` (found on the table labelled `tableLabel`
// before it is rebuilt) until the user's cancel.
void dropEarlier(const RunContext& run, RunConnections& conns, const std::vector<db::InvalidIndex>& leftovers,
                 const PhaseMonitoring& monitoring, const RunTimings& timings, RebuildLeftovers& out) {
  for (const auto& idx : leftovers) {
    const std::string name = EscapedTableLabel(idx.schema, idx.name);
    const std::string table = EscapedTableLabel(idx.tableSchema, idx.tableName);
    const std::string sql = DropIndexStatement(idx.schema, idx.name);
    out.foundBefore.push_back(name);
    switch (dropOne(run, conns, sql, monitoring, timings, StopAt::FirstCancel)) {
      case Drop::Done:
        spdlog::info("Índice inválido removido: {} (deixado por uma reindexação interrompida de {})", name, table);
        out.dropped.push_back(name);
        break;
      case Drop::Failed:
        spdlog::info("Falha ao remover índice inválido {} (deixado por uma reindexação interrompida de {})", name,
                     table);
        noteNotDropped(out, name, sql + ";", kDropFailedReason, false);
        break;
      case Drop::Stopped:
        noteNotDropped(out, name, sql + ";", kDropCancelledReason, true);
        break;
    }
  }
}

std::vector<db::InvalidIndex> onlyLeftovers(std::vector<db::InvalidIndex> listed) {
  std::erase_if(listed, [](const db::InvalidIndex& i) { return !i.Leftover(); });
  return listed;
}

}  // namespace

// For "idx_ccnew12" the digits go first and "_ccnew" is then found at the end. An empty or
// all-digit name ends up empty and gives false.
bool IsRebuildLeftoverName(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  return name.ends_with("_ccnew") || name.ends_with("_ccold");
}

std::string DropIndexStatement(std::string_view schema, std::string_view name) {
  return db::DropIndexStatement(schema, name);
}

void RebuildLeftovers::Add(const RebuildLeftovers& later) {
  foundBefore.insert(foundBefore.end(), later.foundBefore.begin(), later.foundBefore.end());
  dropped.insert(dropped.end(), later.dropped.begin(), later.dropped.end());
  notDropped.insert(notDropped.end(), later.notDropped.begin(), later.notDropped.end());
  if (!later.uncheckedError.empty()) {
    uncheckedError = later.uncheckedError;
    uncheckedSql = later.uncheckedSql;
  }
  if (later.connectionLost) connectionLost = later.connectionLost;
}

// An empty set and an absent one differ: empty means the table had no invalid index and lets the
// clean-up proceed, absent stops it.
InvalidIndexSnapshot SnapshotInvalidIndexes(const RunConnections& conns, const db::UserTable& table) {
  if (!conns.monitor) return std::nullopt;
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor, table.schema, table.name);
  if (!listed) return std::nullopt;
  std::set<std::int64_t> oids;
  for (const auto& i : *listed) oids.insert(i.oid);
  return oids;
}

RebuildLeftovers DropEarlierLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const PhaseMonitoring& monitoring, const RunTimings& timings) {
  RebuildLeftovers out;
  if (!conns.monitor || !conns.work) return out;
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor, table.schema, table.name);
  if (!listed) {
    spdlog::info("Índices inválidos de {} não lidos antes da reindexação: {}",
                 EscapedTableLabel(table.schema, table.name), fmtutil::LogSafe(listed.error().message));
    return out;
  }
  dropEarlier(run, conns, onlyLeftovers(std::move(*listed)), monitoring, timings, out);
  return out;
}

RebuildLeftovers LeftoversLeftAlone(const RunConnections& conns, const db::UserTable& table, std::string_view reason) {
  RebuildLeftovers out;
  if (!conns.monitor) return out;
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor, table.schema, table.name);
  if (!listed) return out;
  for (const auto& idx : onlyLeftovers(std::move(*listed))) {
    const std::string name = EscapedTableLabel(idx.schema, idx.name);
    out.foundBefore.push_back(name);
    noteNotDropped(out, name, DropIndexStatement(idx.schema, idx.name) + ";", std::string(reason), true);
  }
  return out;
}

RebuildLeftovers DropRebuildLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const InvalidIndexSnapshot& before, const PhaseMonitoring& monitoring,
                                      const RunTimings& timings) {
  RebuildLeftovers out;
  const std::string label = EscapedTableLabel(table.schema, table.name);
  // A cancel already made (the one that stopped the rebuild) lets the
  // clean-up run; the next one stops it.
  const StopAt at = run.Cancelled() ? StopAt::SecondCancel : StopAt::FirstCancel;
  const auto unchecked = [&](const std::string& why) {
    out.uncheckedError = why;
    out.uncheckedSql = findLeftoversQuery(table);
    spdlog::info("Índices inválidos de {} não verificados: {}", label, why);
    return out;
  };
  if (!before) return unchecked("a lista anterior à reindexação não pôde ser lida");
  for (auto* slot : {&conns.work, &conns.monitor}) {
    if (auto ok = reopen(run, conns, *slot, timings.reconnectWindow, at); !ok) {
      out.connectionLost = ok.error();
      return unchecked(ok.error().message);
    }
  }
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor, table.schema, table.name);
  if (!listed) return unchecked(listed.error().message);

  for (const auto& idx : *listed) {
    // A session that started a rebuild of the table once this one stopped
    // is building copies of its own: never dropped.
    if (before->contains(idx.oid) || !IsRebuildLeftoverName(idx.name) || idx.building) continue;
    const std::string name = EscapedTableLabel(idx.schema, idx.name);
    const std::string sql = DropIndexStatement(idx.schema, idx.name);
    switch (dropOne(run, conns, sql, monitoring, timings, at)) {
      case Drop::Done:
        spdlog::info("Índice inválido removido: {} (reindexação de {} interrompida)", name, label);
        out.dropped.push_back(name);
        break;
      case Drop::Failed:
        spdlog::info("Falha ao remover índice inválido {} (reindexação de {} interrompida)", name, label);
        noteNotDropped(out, name, sql + ";", kDropFailedReason, false);
        break;
      case Drop::Stopped:
        noteNotDropped(out, name, sql + ";", stoppedReason(at), true);
        break;
    }
  }
  return out;
}

std::optional<json> DropLeftoversBeforeCycles(const RunContext& run, RunConnections& conns,
                                              const MaintenanceOptions& opt, const RunTimings& timings) {
  if (!conns.monitor || !conns.work) return std::nullopt;
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor);
  if (!listed) {
    spdlog::info("Índices inválidos não lidos antes dos ciclos: {}", fmtutil::LogSafe(listed.error().message));
    return std::nullopt;
  }
  auto leftovers = onlyLeftovers(std::move(*listed));
  if (!opt.targetTable.empty()) {
    std::erase_if(leftovers, [&](const db::InvalidIndex& i) {
      return !MatchesTarget(db::UserTable{i.tableSchema, i.tableName, 0, ""}, opt.targetTable);
    });
  }
  if (leftovers.empty()) return std::nullopt;

  // Filled from the monitor's thread while a drop runs, read here only after
  // it returned.
  std::vector<vacuum::SessionRecord> sessions;
  const PhaseMonitoring monitoring{.canTerminate = conns.db->CanTerminateBackends(*conns.monitor),
                                   .neverTerminate = opt.neverTerminate,
                                   .onSession = [&run, &sessions](const vacuum::SessionRecord& s) {
                                     sessions.push_back(s);
                                     run.EmitEvent("blocker_session", SessionJSON(s));
                                   }};
  RebuildLeftovers out;
  dropEarlier(run, conns, leftovers, monitoring, timings, out);
  json record = LeftoversJSON(out);
  json sessionList = json::array();
  for (const auto& s : sessions) sessionList.push_back(SessionJSON(s));
  record["sessions"] = std::move(sessionList);
  run.EmitEvent("leftover_indexes", record);
  return record;
}

json LeftoversJSON(const RebuildLeftovers& l) {
  json notDropped = json::array();
  for (const auto& n : l.notDropped)
    notDropped.push_back({{"index", n.index}, {"sql", n.sql}, {"reason", n.reason}});
  json out{{"dropped", l.dropped}, {"not_dropped", std::move(notDropped)}};
  if (!l.foundBefore.empty()) out["found_before"] = l.foundBefore;
  if (!l.uncheckedError.empty()) {
    out["error"] = l.uncheckedError;
    out["sql"] = l.uncheckedSql;
  }
  return out;
}

}  // namespace limpera::run
