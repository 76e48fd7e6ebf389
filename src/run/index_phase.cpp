#include "run/index_phase.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <vector>

#include "db/table_info.h"
#include "run/quoted_text.h"
#include "run/rebuild_leftovers.h"
#include "run/run_records.h"
#include "run/target_match.h"
#include "fmtutil/trim.h"
#include "vacuum/monitored_sql.h"
#include "vacuum/statement_patterns.h"

namespace limpera::run {
namespace {

// A lock holder that is writing makes the table busy; one whose statement
// cannot be seen (no snippet) does not.
bool tableIsBusy(const RunConnections& conns, const db::UserTable& t) {
  for (const auto& holder : conns.db->GetTableLockHolders(*conns.monitor, t.schema, t.name)) {
    const std::string snippet = fmtutil::TrimSpace(holder.querySnippet.value_or(""));
    if (!snippet.empty() && vacuum::IsUnsafeQuery(snippet)) return true;
  }
  return false;
}

}  // namespace

std::expected<IndexPhaseResult, db::pg::Error> RunIndexPhase(const RunContext& run, RunConnections& conns,
                                                             const MaintenanceOptions& opt,
                                                             const RunTimings& timings) {
  const std::string& targetTable = opt.targetTable;
  run.EmitEvent("reindex_started", {{"message", "Otimizando índices..."}});
  if (auto ok = conns.EnsureBoth(); !ok) return std::unexpected(ok.error());
  // The sessions of the table in hand: filled from the monitor's thread
  // while a statement runs, read here only after it returned (the monitor
  // makes no call after that).
  std::vector<vacuum::SessionRecord> sessions;
  const PhaseMonitoring monitoring{.canTerminate = conns.db->CanTerminateBackends(*conns.monitor),
                                   .neverTerminate = opt.neverTerminate,
                                   .onSession = [&run, &sessions](const vacuum::SessionRecord& s) {
                                     sessions.push_back(s);
                                     run.EmitEvent("blocker_session", SessionJSON(s));
                                   }};

  auto listed = conns.db->ListUserTables(*conns.work);
  if (!listed) return std::unexpected(listed.error());
  std::vector<db::UserTable> tables;
  for (auto& t : *listed)
    if (targetTable.empty() || MatchesTarget(t, targetTable)) tables.push_back(std::move(t));

  IndexPhaseResult out;
  const std::size_t n = tables.size();
  for (std::size_t done = 0; done < n; ++done) {
    if (run.Cancelled()) {
      spdlog::info("Otimização de índices interrompida pelo usuário ({}/{})", done, n);
      out.cancelled = true;
      break;
    }
    const auto& u = tables[done];
    const std::string label = EscapedTableLabel(u.schema, u.name);
    const auto indexes = conns.db->ListTableIndexes(*conns.monitor, u.schema, u.name);
    const std::size_t p = done + 1;

    if (tableIsBusy(conns, u)) {
      spdlog::info("Reindexação {} IGNORADA: operação em andamento na tabela", label);
      run.EmitEvent("reindex_table", {{"table", label}, {"skipped", true}, {"reason", kReindexBusyReason}});
      out.records.push_back(ReindexSkippedRecord(label, u.schema, u.name, indexes));
      continue;
    }

    run.EmitEvent("reindex_table", {{"table", label}, {"index", p}, {"count", n}, {"size_pretty", u.sizePretty}, {"size_bytes", u.sizeBytes}});
    const InvalidIndexSnapshot invalidBefore = SnapshotInvalidIndexes(conns, u);
    run.SetTarget(conns.work);
    const auto start = std::chrono::steady_clock::now();
    const std::string sql =
        "REINDEX TABLE CONCURRENTLY " + db::QuoteIdent(u.schema) + "." + db::QuoteIdent(u.name);
    sessions.clear();
    run.Progress()->SetTable(db::QualifiedName(u.schema, u.name));
    const bool ok = vacuum::RunMonitoredSQL(conns.db, conns.work, conns.monitor, sql, monitoring.canTerminate,
                                            [](const std::string&) {}, timings.monitor, monitoring.onSession,
                                            monitoring.neverTerminate, ListenTo(run.Progress()));
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ClearTarget();
    spdlog::info("Reindexação {} {} em {:.1f}s ({})", label, ok ? "SUCCESS" : "ERROR", duration, u.sizePretty);
    std::optional<RebuildLeftovers> leftovers;
    if (!ok) {
      leftovers = DropRebuildLeftovers(run, conns, u, invalidBefore, monitoring, timings);
      if (leftovers->connectionLost) return std::unexpected(*leftovers->connectionLost);
    }
    auto record = ReindexDoneRecord(label, u.schema, u.name, ok, duration, indexes, sessions);
    if (leftovers && !leftovers->Empty()) record["leftover_indexes"] = LeftoversJSON(*leftovers);
    out.records.push_back(std::move(record));
    run.EmitEvent("reindex_table_done", {{"table", label}, {"ok", ok}});
  }
  // A cancel that stopped the last rebuild leaves no next table to notice
  // it; the phase still ended by the user's cancellation.
  if (!out.cancelled && run.Cancelled()) out.cancelled = true;
  run.EmitEvent("reindex_done", nlohmann::json::object());
  return out;
}

}  // namespace limpera::run
