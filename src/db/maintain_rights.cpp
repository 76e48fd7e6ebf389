#include "db/maintain_rights.h"

#include "db/pg_params.h"

namespace limpera::db {
namespace {

// The first version with the MAINTAIN privilege and pg_maintain.
constexpr int kMaintainPrivilegeFrom = 170000;

// Up to 16. Ownership is tested with USAGE, not MEMBER: a member of the
// owning role that does not inherit its rights (NOINHERIT) is skipped by
// the server like anyone else until it sets the role.
constexpr std::string_view kRightsUpTo16 = R"(
SELECT i.ord,
       c.oid IS NOT NULL AS found,
       COALESCE(c.relpersistence = 't' AND pg_catalog.pg_is_other_temp_schema(c.relnamespace), false) AS other_temp,
       COALESCE(pg_catalog.has_schema_privilege(n.oid, 'USAGE'), false) AS schema_usage,
       COALESCE(pg_catalog.pg_has_role(c.relowner, 'USAGE')
                OR (pg_catalog.pg_has_role(d.datdba, 'USAGE') AND NOT c.relisshared), false) AS vacuum_right,
       COALESCE(pg_catalog.pg_has_role(c.relowner, 'USAGE'), false) AS reindex_right
FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS i(schemaname, relname, ord)
LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = i.schemaname
LEFT JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = i.relname AND c.relkind IN ('r', 'm', 'p')
LEFT JOIN pg_catalog.pg_database d ON d.datname = pg_catalog.current_database()
ORDER BY i.ord)";

// From 17: MAINTAIN covers the owner, a superuser, pg_maintain and a GRANT.
constexpr std::string_view kRightsFrom17 = R"(
SELECT i.ord,
       c.oid IS NOT NULL AS found,
       COALESCE(c.relpersistence = 't' AND pg_catalog.pg_is_other_temp_schema(c.relnamespace), false) AS other_temp,
       COALESCE(pg_catalog.has_schema_privilege(n.oid, 'USAGE'), false) AS schema_usage,
       COALESCE(pg_catalog.has_table_privilege(c.oid, 'MAINTAIN')
                OR (pg_catalog.pg_has_role(d.datdba, 'USAGE') AND NOT c.relisshared), false) AS vacuum_right,
       COALESCE(pg_catalog.has_table_privilege(c.oid, 'MAINTAIN'), false) AS reindex_right
FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS i(schemaname, relname, ord)
LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = i.schemaname
LEFT JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = i.relname AND c.relkind IN ('r', 'm', 'p')
LEFT JOIN pg_catalog.pg_database d ON d.datname = pg_catalog.current_database()
ORDER BY i.ord)";

constexpr const char* kGone = "a tabela não existe mais";
constexpr const char* kOtherTemp = "tabela temporária de outra sessão: só ela pode fazer a sua manutenção";
constexpr const char* kNoSchemaUsage = "sem permissão: o login não tem USAGE no esquema da tabela";
constexpr const char* kVacuumUpTo16 = "sem permissão: somente o dono da tabela (ou do banco de dados) pode executar VACUUM";
constexpr const char* kVacuumFrom17 =
    "sem permissão: somente o dono da tabela (ou do banco de dados, ou quem tem MAINTAIN/pg_maintain) pode executar "
    "VACUUM";
constexpr const char* kReindexUpTo16 = "sem permissão: somente o dono da tabela pode executar REINDEX";
constexpr const char* kReindexFrom17 =
    "sem permissão: somente o dono da tabela (ou quem tem MAINTAIN/pg_maintain) pode executar REINDEX";

// Why the login may not do it, or empty: the first obstacle the server
// would meet.
std::string refusal(bool found, bool otherTemp, bool schemaUsage, bool right, const char* rightRefusal) {
  if (!found) return kGone;
  if (otherTemp) return kOtherTemp;
  if (!schemaUsage) return kNoSchemaUsage;
  if (!right) return rightRefusal;
  return {};
}

}  // namespace

std::string_view MaintainRightsSQL(int serverVersion) {
  return serverVersion >= kMaintainPrivilegeFrom ? kRightsFrom17 : kRightsUpTo16;
}

std::expected<std::vector<MaintainRights>, pg::Error> ReadMaintainRights(pg::Conn& conn, const NameArrays& tables) {
  const int version = conn.ServerVersionNum();
  const bool from17 = version >= kMaintainPrivilegeFrom;
  std::vector<MaintainRights> out(tables.schemas.size());
  if (out.empty()) return out;
  auto r = conn.Exec(MaintainRightsSQL(version), pg::Params(tables.schemas, tables.names));
  if (!r) return std::unexpected(r.error());
  if (static_cast<std::size_t>(r->Rows()) != out.size())
    return std::unexpected(pg::ClientError("rights: " + std::to_string(r->Rows()) + " rows for " +
                                           std::to_string(out.size()) + " tables"));
  for (int i = 0; i < r->Rows(); ++i) {
    auto row = r->Row<std::int64_t, bool, bool, bool, bool, bool>(i);
    if (!row) return std::unexpected(row.error());
    const auto& [ord, found, otherTemp, schemaUsage, vacuumRight, reindexRight] = *row;
    if (ord < 1 || static_cast<std::size_t>(ord) > out.size())
      return std::unexpected(pg::ClientError("rights: row for table " + std::to_string(ord)));
    MaintainRights& m = out[static_cast<std::size_t>(ord - 1)];
    m.found = found;
    m.vacuumRefusal = refusal(found, otherTemp, schemaUsage, vacuumRight, from17 ? kVacuumFrom17 : kVacuumUpTo16);
    m.reindexRefusal = refusal(found, otherTemp, schemaUsage, reindexRight, from17 ? kReindexFrom17 : kReindexUpTo16);
    m.mayVacuum = m.vacuumRefusal.empty();
    m.mayReindex = m.reindexRefusal.empty();
  }
  return out;
}

}  // namespace limpera::db
