#include "db/online_rewrite.h"

#include <map>

#include "db/pg_params.h"
#include "db/server_version.h"

namespace limpera::db {
namespace {

// Each name is looked up once, as it is (never through the search path);
// every test after that is on the table's oid, in the order the server
// checks them, so the cause named is the first one the server would meet.
// A REPLICA IDENTITY DEFAULT table needs a valid primary key that is not
// DEFERRABLE; USING INDEX a valid index marked as the identity.
constexpr std::string_view kOnlineRewrite19 = R"(
SELECT t.ord,
       CASE
         WHEN c.oid IS NULL THEN 'missing'
         WHEN c.relkind = 'p' THEN 'partitioned'
         WHEN c.relkind = 'm' THEN 'matview'
         WHEN c.relkind <> 'r' THEN 'not_table'
         WHEN c.relnamespace IN ('pg_catalog'::pg_catalog.regnamespace, 'pg_toast'::pg_catalog.regnamespace)
              OR EXISTS (SELECT 1 FROM pg_catalog.unnest(c.reloptions) o
                          WHERE o ~* '^user_catalog_table=(t|tr|tru|true|y|ye|yes|on|1)$') THEN 'system'
         WHEN c.relpersistence = 't' THEN 'temporary'
         WHEN c.relpersistence = 'u' THEN 'unlogged'
         WHEN pg_catalog.current_setting('wal_level') = 'minimal' THEN 'wal_level'
         WHEN c.relreplident = 'f' THEN 'identity_full'
         WHEN c.relreplident = 'n' THEN 'identity_nothing'
         WHEN c.relreplident = 'i' AND NOT EXISTS (
                SELECT 1 FROM pg_catalog.pg_index i
                 WHERE i.indrelid = c.oid AND i.indisreplident AND i.indisvalid) THEN 'no_identity'
         WHEN c.relreplident = 'd' AND NOT EXISTS (
                SELECT 1 FROM pg_catalog.pg_index i
                 WHERE i.indrelid = c.oid AND i.indisprimary AND i.indisvalid AND i.indimmediate) THEN
           CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = c.oid AND i.indisprimary)
                THEN 'deferrable_pk' ELSE 'no_identity' END
         WHEN NOT pg_catalog.has_table_privilege(c.oid, 'MAINTAIN') THEN 'no_maintain'
       END AS offline_cause
  FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS t(schemaname, relname, ord)
  LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = t.schemaname
  LEFT JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = t.relname
 ORDER BY t.ord)";

const std::map<std::string_view, OfflineCause>& causesByName() {
  static const std::map<std::string_view, OfflineCause> causes = {
      {"missing", OfflineCause::Missing},
      {"partitioned", OfflineCause::Partitioned},
      {"matview", OfflineCause::MaterializedView},
      {"not_table", OfflineCause::NotATable},
      {"system", OfflineCause::SystemCatalog},
      {"temporary", OfflineCause::Temporary},
      {"unlogged", OfflineCause::Unlogged},
      {"wal_level", OfflineCause::WalLevelMinimal},
      {"identity_full", OfflineCause::IdentityFull},
      {"identity_nothing", OfflineCause::IdentityNothing},
      {"deferrable_pk", OfflineCause::DeferrablePrimaryKey},
      {"no_identity", OfflineCause::NoIdentityIndex},
      {"no_maintain", OfflineCause::NoMaintainRight},
  };
  return causes;
}

RewritePlan planOf(OfflineCause cause, int version) {
  return RewritePlan{cause == OfflineCause::None, cause, OfflineReason(cause, version)};
}

}  // namespace

std::string OfflineReason(OfflineCause cause, int serverVersion) {
  switch (cause) {
    case OfflineCause::None: return {};
    case OfflineCause::OldServer:
      return "o PostgreSQL " + ServerVersionText(serverVersion) +
             " não reescreve tabelas online (REPACK (CONCURRENTLY) existe a partir do 19)";
    case OfflineCause::Missing: return "a tabela não existe mais";
    case OfflineCause::Partitioned:
      return "tabela particionada: o servidor não a reescreve online (cada partição é uma tabela à parte)";
    case OfflineCause::MaterializedView: return "visão materializada: o servidor não a reescreve online";
    case OfflineCause::NotATable: return "não é uma tabela comum";
    case OfflineCause::SystemCatalog: return "tabela de catálogo: o servidor não a reescreve online";
    case OfflineCause::Temporary: return "tabela temporária: o servidor só reescreve online tabelas permanentes";
    case OfflineCause::Unlogged: return "tabela UNLOGGED: o servidor só reescreve online tabelas permanentes";
    case OfflineCause::WalLevelMinimal: return "wal_level = minimal no servidor: a reescrita online exige replica ou logical";
    case OfflineCause::IdentityFull: return "REPLICA IDENTITY FULL: o servidor não reescreve a tabela online";
    case OfflineCause::IdentityNothing: return "REPLICA IDENTITY NOTHING: o servidor não reescreve a tabela online";
    case OfflineCause::DeferrablePrimaryKey:
      return "a chave primária é DEFERRABLE e não há outro índice de identidade (REPLICA IDENTITY USING INDEX)";
    case OfflineCause::NoIdentityIndex:
      return "sem chave primária nem índice de identidade (REPLICA IDENTITY USING INDEX)";
    case OfflineCause::NoMaintainRight:
      return "o login pode executar VACUUM FULL, mas REPACK exige ser dono da tabela ou ter MAINTAIN nela";
  }
  return {};
}

std::string_view OnlineRewriteSQL(int serverVersion) {
  return serverVersion >= kVersion19 ? kOnlineRewrite19 : std::string_view();
}

std::expected<std::vector<RewritePlan>, pg::Error> ReadRewritePlans(pg::Conn& conn, const NameArrays& tables) {
  const int version = conn.ServerVersionNum();
  const std::size_t n = tables.schemas.size();
  if (version < kVersion19 || n == 0) {
    // Before 19 nothing is asked; an empty list asks nothing either. A
    // closed connection has no version: it gets the statement's error.
    if (version == 0 && n > 0) return std::unexpected(pg::ClientError("no connection to the server"));
    return std::vector<RewritePlan>(n, planOf(OfflineCause::OldServer, version));
  }
  auto r = conn.Exec(OnlineRewriteSQL(version), pg::Params(tables.schemas, tables.names));
  if (!r) return std::unexpected(r.error());
  if (static_cast<std::size_t>(r->Rows()) != n)
    return std::unexpected(pg::ClientError("online rewrite: " + std::to_string(r->Rows()) + " rows for " +
                                           std::to_string(n) + " tables"));
  std::vector<RewritePlan> out(n);
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, std::optional<std::string>>(i);
    if (!row) return std::unexpected(row.error());
    const auto& [ord, causeName] = *row;
    if (ord < 1 || static_cast<std::size_t>(ord) > n)
      return std::unexpected(pg::ClientError("online rewrite: row for table " + std::to_string(ord)));
    OfflineCause cause = OfflineCause::None;
    if (causeName) {
      const auto it = causesByName().find(*causeName);
      if (it == causesByName().end())
        return std::unexpected(pg::ClientError("online rewrite: unknown cause " + *causeName));
      cause = it->second;
    }
    out[static_cast<std::size_t>(ord - 1)] = planOf(cause, version);
  }
  return out;
}

namespace {

constexpr std::string_view kSnapshotHolders = R"SQL(
SELECT pid, coalesce(application_name, ''), coalesce(state, '')
FROM pg_stat_activity
WHERE datname = current_database()
  AND pid <> pg_backend_pid()
  AND pid <> ALL ($1::int[])
  AND backend_xmin IS NOT NULL
  AND (state LIKE 'idle in transaction%'
       OR xact_start < now() - interval '1 second'
       OR query_start < now() - interval '1 second'
       OR application_name LIKE 'pg\_dump%'
       OR backend_type = 'walsender')
ORDER BY xact_start NULLS LAST, pid
LIMIT 5)SQL";

}  // namespace

std::expected<std::vector<SnapshotHolder>, pg::Error> ReadSnapshotHolders(pg::Conn& conn,
                                                                          const std::vector<std::int32_t>& ownPids) {
  auto r = conn.Exec(kSnapshotHolders, pg::Params(ownPids));
  if (!r) return std::unexpected(r.error());
  std::vector<SnapshotHolder> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int32_t, std::string, std::string>(i);
    if (!row) return std::unexpected(row.error());
    auto& [pid, application, state] = *row;
    out.push_back({pid, std::move(application), std::move(state)});
  }
  return out;
}

std::string SnapshotHoldersReason(const std::vector<SnapshotHolder>& holders) {
  std::string who;
  for (const auto& h : holders) {
    if (!who.empty()) who += ", ";
    who += "PID " + std::to_string(h.pid);
    if (!h.application.empty()) who += " (" + h.application + ")";
  }
  return "sessão com snapshot aberto (" + who +
         "): depois de REPACK (CONCURRENTLY) ela leria a tabela vazia";
}

}  // namespace limpera::db
