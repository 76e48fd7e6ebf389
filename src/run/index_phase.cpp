#include "run/index_phase.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "db/maintain_rights.h"
#include "db/run_figures.h"
#include "db/table_info.h"
#include "run/quoted_text.h"
#include "run/rebuild_leftovers.h"
#include "run/run_records.h"
#include "run/target_match.h"
#include "fmtutil/log_text.h"
#include "fmtutil/trim.h"
#include "vacuum/monitored_sql.h"
#include "vacuum/statement_patterns.h"

namespace limpera::run {
namespace {

using nlohmann::json;

// A lock holder that is writing makes the table busy; one whose statement
// cannot be seen (no snippet) does not.
bool tableIsBusy(const RunConnections& conns, const db::UserTable& t) {
  for (const auto& holder : conns.db->GetTableLockHolders(*conns.monitor, t.schema, t.name)) {
    const std::string snippet = fmtutil::TrimSpace(holder.querySnippet.value_or(""));
    if (!snippet.empty() && vacuum::IsUnsafeQuery(snippet)) return true;
  }
  return false;
}

// Why the login may not rebuild each table's indexes (empty where it may),
// in the tables' order: REINDEX of a table it does not own (or, from 17,
// hold MAINTAIN on) fails. All empty when the rights cannot be read: each
// REINDEX is then tried.
std::vector<std::string> reindexRefusals(const RunConnections& conns, const std::vector<db::UserTable>& tables) {
  std::vector<std::string> out(tables.size());
  db::NameArrays names;
  for (const auto& t : tables) {
    names.schemas.push_back(t.schema);
    names.names.push_back(t.name);
  }
  auto rights = db::ReadMaintainRights(*conns.work, names);
  if (!rights) {
    spdlog::info("Falha ao verificar as permissões de manutenção: {}", fmtutil::LogSafe(rights.error().message));
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*rights)[i].reindexRefusal;
  return out;
}

bool named(const std::vector<std::string>& names, const db::UserTable& t) {
  const std::string q = db::QualifiedName(t.schema, t.name);
  return std::find(names.begin(), names.end(), q) != names.end();
}

// What a rebuild gave back: its sizes before and after beside the record.
// Nothing for one that did not complete; unknown when a side was not read.
std::optional<std::int64_t> savedByRebuild(bool ok, const std::optional<db::TableSizes>& before,
                                           const std::optional<db::TableSizes>& after) {
  if (!ok) return 0;
  if (!before || !after) return std::nullopt;
  return std::max<std::int64_t>(0, before->total.bytes - after->total.bytes);
}

void addSizes(json& record, const std::optional<db::TableSizes>& before, const std::optional<db::TableSizes>& after,
              const std::optional<std::int64_t>& saved) {
  const auto total = [](const std::optional<db::TableSizes>& s) { return s ? json(s->total.bytes) : json(nullptr); };
  const auto parts = [](const std::optional<db::TableSizes>& s) { return s ? SizePartsJSON(s->parts) : json(nullptr); };
  record["size_before"] = total(before);
  record["size_after"] = total(after);
  record["size_parts_before"] = parts(before);
  record["size_parts_after"] = parts(after);
  record["size_saved"] = saved ? json(*saved) : json(nullptr);
  record["size_saved_pretty"] = saved ? json(SavedPrettyOrZero(*saved)) : json(nullptr);
}

// The statements that rebuild a table's indexes: those named one by one,
// or (none named) the whole table at once.
std::vector<std::string> rebuildStatements(const db::UserTable& t, const std::vector<std::string>& indexes) {
  if (indexes.empty()) return {"REINDEX TABLE CONCURRENTLY " + db::QuoteIdent(t.schema) + "." + db::QuoteIdent(t.name)};
  std::vector<std::string> out;
  for (const auto& index : indexes)
    out.push_back("REINDEX INDEX CONCURRENTLY " + db::QuoteIdent(t.schema) + "." + db::QuoteIdent(index));
  return out;
}

}  // namespace

bool IndexIsBloated(const db::IndexBloat& index, double thresholdPct) {
  // A rebuild alone of an exclusion constraint's index is refused by the
  // server; a table's rebuild passes over it too.
  if (index.exclusion || index.bytes <= 0 || index.recoverableBytes <= 0) return false;
  return 100.0 * static_cast<double>(index.recoverableBytes) >= thresholdPct * static_cast<double>(index.bytes);
}

std::expected<IndexPhaseResult, db::pg::Error> RunIndexPhase(const RunContext& run, RunConnections& conns,
                                                             const MaintenanceOptions& opt,
                                                             const RunTimings& timings,
                                                             const IndexPhaseTables& which) {
  const std::string& targetTable = opt.targetTable;
  run.EmitEvent("reindex_started", {{"message", "Otimizando índices..."}});
  if (auto ok = conns.EnsureBoth(); !ok) return std::unexpected(ok.error());
  // The sessions of the table in hand: filled from the monitor's thread
  // while a statement runs, read here only after it returned (the monitor
  // makes no call after that).
  std::vector<vacuum::SessionRecord> sessions;
  const PhaseMonitoring monitoring{.canTerminate = conns.db->CanTerminateBackends(*conns.monitor),
                                   .neverTerminate = opt.neverTerminate,
                                   .terminateIdleWriters = opt.terminateIdleWriters,
                                   .onSession = [&run, &sessions](const vacuum::SessionRecord& s) {
                                     sessions.push_back(s);
                                     run.EmitEvent("blocker_session", SessionJSON(s));
                                   }};

  auto listed = conns.db->ListUserTables(*conns.work);
  if (!listed) return std::unexpected(listed.error());
  // "bloated": what each table's indexes would give back, read once for the
  // database before any rebuild changes it.
  std::optional<std::vector<db::IndexBloat>> bloated;
  if (!opt.reindexAll) {
    auto estimates = conns.db->EstimateIndexBloat(*conns.monitor);
    if (!estimates) return std::unexpected(estimates.error());
    bloated.emplace();
    for (auto& b : *estimates)
      if (IndexIsBloated(b, opt.threshold)) bloated->push_back(std::move(b));
  }
  std::vector<db::UserTable> tables;
  // Per table: the indexes to rebuild one by one; empty for the whole table.
  std::vector<std::vector<std::string>> bloatedOf;
  for (auto& t : *listed) {
    if (!targetTable.empty() && !MatchesTarget(t, targetTable)) continue;
    std::vector<std::string> own;
    if (bloated) {
      for (const auto& b : *bloated)
        if (b.schema == t.schema && b.table == t.name) own.push_back(b.index);
      if (own.empty()) continue;
    }
    tables.push_back(std::move(t));
    bloatedOf.push_back(std::move(own));
  }
  if (tables.empty()) spdlog::info("Otimização de índices: nenhuma tabela qualificada nesta execução");

  const std::vector<std::string> refusals = reindexRefusals(conns, tables);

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
    const std::size_t p = done + 1;

    // Its VACUUM FULL rebuilt every index seconds ago: nothing to gain.
    if (named(which.rewritten, u)) {
      spdlog::info("Reindexação {} IGNORADA: {}", label, kReindexRewrittenReason);
      const auto indexes = conns.db->ListTableIndexes(*conns.monitor, u.schema, u.name);
      run.EmitEvent("reindex_table", {{"table", label}, {"skipped", true}, {"reason", kReindexRewrittenReason}});
      out.records.push_back(ReindexSkippedRecord(label, u.schema, u.name, indexes, kReindexRewrittenReason));
      continue;
    }

    const std::string& refusal = refusals[done];
    if (!refusal.empty() || tableIsBusy(conns, u)) {
      const std::string reason = refusal.empty() ? kReindexBusyReason : refusal;
      spdlog::info("Reindexação {} IGNORADA: {}", label, reason);
      const auto indexes = conns.db->ListTableIndexes(*conns.monitor, u.schema, u.name);
      // A drop would wait for the writer, or is not this login's to make:
      // what is there is said, not dropped.
      const RebuildLeftovers left = LeftoversLeftAlone(conns, u, reason);
      json event{{"table", label}, {"skipped", true}, {"reason", reason}};
      auto record = ReindexSkippedRecord(label, u.schema, u.name, indexes, reason);
      if (!left.Empty()) event["leftover_indexes"] = record["leftover_indexes"] = LeftoversJSON(left);
      run.EmitEvent("reindex_table", event);
      out.records.push_back(std::move(record));
      continue;
    }

    json started{{"table", label}, {"index", p}, {"count", n}, {"size_pretty", u.sizePretty}, {"size_bytes", u.sizeBytes}};
    if (!bloatedOf[done].empty()) started["bloated_indexes"] = bloatedOf[done];
    run.EmitEvent("reindex_table", started);
    sessions.clear();
    // What an earlier interrupted rebuild (this program's, another tool's,
    // a crash) left would be rebuilt or kept beside the new copies: it goes
    // first, so the index list and the rebuild see the table as it should be.
    RebuildLeftovers leftovers = DropEarlierLeftovers(run, conns, u, monitoring, timings);
    const auto indexes = conns.db->ListTableIndexes(*conns.monitor, u.schema, u.name);
    const auto sizesBefore = db::MeasureTableSizes(*conns.monitor, db::QualifiedName(u.schema, u.name));
    bool ok = false;
    double duration = 0;
    std::vector<std::string> rebuilt;  // the indexes whose rebuild completed
    const InvalidIndexSnapshot invalidBefore = SnapshotInvalidIndexes(conns, u);
    run.SetTarget(conns.work);
    // Cancelled during those drops, or since (a cancel before the target
    // was set found no statement to stop): the rebuild does not begin.
    if (run.Cancelled()) {
      run.ClearTarget();
      spdlog::info("Reindexação {} não iniciada: cancelada pelo usuário", label);
    } else {
      const auto start = std::chrono::steady_clock::now();
      run.Progress()->SetTable(db::QualifiedName(u.schema, u.name));
      const std::vector<std::string> statements = rebuildStatements(u, bloatedOf[done]);
      for (std::size_t k = 0; k < statements.size(); ++k) {
        // A cancel between two of a table's indexes: the next is not begun.
        if (k > 0 && run.Cancelled()) {
          ok = false;
          break;
        }
        // Its notices are logged under the table's name; the scope ends before
        // a clean-up below may replace the connection.
        db::pg::NoticeSubjectScope about(*conns.work, db::QualifiedName(u.schema, u.name));
        ok = vacuum::RunMonitoredSQL(conns.db, conns.work, conns.monitor, statements[k], monitoring.canTerminate,
                                     [](const std::string&) {}, timings.monitor, monitoring.onSession,
                                     monitoring.neverTerminate, ListenTo(run.Progress()),
                                     monitoring.terminateIdleWriters);
        if (!ok) break;
        if (bloatedOf[done].empty()) {
          for (const auto& x : indexes) rebuilt.push_back(x.name);
        } else {
          rebuilt.push_back(bloatedOf[done][k]);
        }
      }
      duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      run.ClearTarget();
      spdlog::info("Reindexação {} {} em {:.1f}s ({})", label, ok ? "SUCCESS" : "ERROR", duration, u.sizePretty);
      if (!ok) {
        leftovers.Add(DropRebuildLeftovers(run, conns, u, invalidBefore, monitoring, timings));
        if (leftovers.connectionLost) return std::unexpected(*leftovers.connectionLost);
      }
    }
    auto record = ReindexDoneRecord(label, u.schema, u.name, ok, duration, indexes, sessions);
    record["indexes_rebuilt"] = rebuilt.size();
    record["rebuilt_indexes"] = rebuilt;
    std::optional<db::TableSizes> sizesAfter;
    if (conns.Ensure(conns.monitor)) sizesAfter = db::MeasureTableSizes(*conns.monitor, db::QualifiedName(u.schema, u.name));
    const auto saved = savedByRebuild(ok, sizesBefore, sizesAfter);
    addSizes(record, sizesBefore, sizesAfter, saved);
    out.savedBytes += saved.value_or(0);
    if (ok && saved) spdlog::info("Reindexação {}: {} recuperados", label, SavedPrettyOrZero(*saved));
    json event{{"table", label}, {"ok", ok}, {"size_saved", saved ? json(*saved) : json(nullptr)}};
    if (!leftovers.Empty()) event["leftover_indexes"] = record["leftover_indexes"] = LeftoversJSON(leftovers);
    out.records.push_back(std::move(record));
    run.EmitEvent("reindex_table_done", event);
  }
  // A cancel that stopped the last rebuild leaves no next table to notice
  // it; the phase still ended by the user's cancellation.
  if (!out.cancelled && run.Cancelled()) out.cancelled = true;
  run.EmitEvent("reindex_done", nlohmann::json::object());
  return out;
}

}  // namespace limpera::run
