/*
 * Finds and drops the invalid indexes an interrupted concurrent rebuild left on a table. The
 * caller takes a snapshot of the invalid indexes before the rebuild; afterwards
 * DropRebuildLeftovers restores both connections, lists the invalid indexes again and drops those
 * that are new and carry a leftover name. If any step before the drops fails, it drops nothing and
 * returns the reason with a query for a DBA. LeftoversJSON turns the outcome into the report's
 * form.
 */
#include "run/rebuild_leftovers.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "run/quoted_text.h"
#include "vacuum/monitored_sql.h"

namespace limpera::run {
namespace {

using nlohmann::json;

// The server may be restarting when the rebuild lost its connection: a
// refused attempt is retried until the window closes.
std::expected<void, db::pg::Error> reopen(const RunConnections& conns, std::shared_ptr<db::pg::Conn>& slot,
                                          std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto ok = conns.Ensure(slot);
    // The deadline is checked after the attempt, so even a zero window gets one try, and the error
    // returned is that of the last one.
    if (ok || std::chrono::steady_clock::now() >= until) return ok;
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

}  // namespace

// For "idx_ccnew12" the digits go first and "_ccnew" is then found at the end. An empty or
// all-digit name ends up empty and gives false.
bool IsRebuildLeftoverName(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  return name.ends_with("_ccnew") || name.ends_with("_ccold");
}

std::string DropIndexStatement(std::string_view schema, std::string_view name) {
  return "DROP INDEX CONCURRENTLY " + db::QualifiedName(schema, name);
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

RebuildLeftovers DropRebuildLeftovers(const RunContext& run, RunConnections& conns, const db::UserTable& table,
                                      const InvalidIndexSnapshot& before, const PhaseMonitoring& monitoring,
                                      const RunTimings& timings) {
  RebuildLeftovers out;
  const std::string label = EscapedTableLabel(table.schema, table.name);
  const auto unchecked = [&](const std::string& why) {
    out.uncheckedError = why;
    out.uncheckedSql = findLeftoversQuery(table);
    spdlog::info("Índices inválidos de {} não verificados: {}", label, why);
    return out;
  };
  if (!before) return unchecked("a lista anterior à reindexação não pôde ser lida");
  // Pointers to the members themselves, because Ensure replaces the connection in place and
  // compares addresses to pick the session role.
  for (auto* slot : {&conns.work, &conns.monitor}) {
    if (auto ok = reopen(conns, *slot, timings.reconnectWindow); !ok) {
      // Set before the call below, which returns a copy of the result as it stands then.
      out.connectionLost = ok.error();
      return unchecked(ok.error().message);
    }
  }
  auto listed = conns.db->ListInvalidIndexes(*conns.monitor, table.schema, table.name);
  if (!listed) return unchecked(listed.error().message);

  for (const auto& idx : *listed) {
    if (before->contains(idx.oid) || !IsRebuildLeftoverName(idx.name)) continue;
    const std::string name = EscapedTableLabel(idx.schema, idx.name);
    const std::string sql = DropIndexStatement(idx.schema, idx.name);
    // Named again for each drop: the work connection may have been replaced above, and a cancel
    // must reach the one in use.
    run.SetTarget(conns.work);
    const bool ok = vacuum::RunMonitoredSQL(conns.db, conns.work, conns.monitor, sql, monitoring.canTerminate,
                                            [](const std::string&) {}, timings.monitor, monitoring.onSession,
                                            monitoring.neverTerminate);
    run.ClearTarget();
    if (ok) {
      spdlog::info("Índice inválido removido: {} (reindexação de {} interrompida)", name, label);
      out.dropped.push_back(name);
    } else {
      // The statement itself goes to the report only: a name may hold line
      // breaks, which a log line must not carry.
      spdlog::info("Falha ao remover índice inválido {} (reindexação de {} interrompida)", name, label);
      // A failed drop does not end the loop; the remaining leftovers still get their turn.
      out.notDropped.push_back({name, sql + ";"});
    }
  }
  return out;
}

json LeftoversJSON(const RebuildLeftovers& l) {
  json notDropped = json::array();
  for (const auto& n : l.notDropped) notDropped.push_back({{"index", n.index}, {"sql", n.sql}});
  json out{{"dropped", l.dropped}, {"not_dropped", std::move(notDropped)}};
  if (!l.uncheckedError.empty()) {
    out["error"] = l.uncheckedError;
    out["sql"] = l.uncheckedSql;
  }
  return out;
}

}  // namespace limpera::run
