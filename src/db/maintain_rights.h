#pragma once
// Which tables the login may maintain, asked before anything is sent: a
// VACUUM, VACUUM FULL or ANALYZE the server will not allow is not refused
// but answered with a WARNING and a "successful" statement that did nothing,
// and a REINDEX of such a table fails. The rules differ by server version:
//
//   VACUUM / ANALYZE   up to 16: the table's owner (or a role whose rights
//                      the login inherits), a superuser, or the database's
//                      owner; from 17: anyone with MAINTAIN on the table
//                      (its owner, a superuser, pg_maintain, a GRANT), or
//                      the database's owner
//   REINDEX TABLE      up to 16: the table's owner or a superuser; from 17:
//                      MAINTAIN (the database's owner is not enough)
//
// Both need USAGE on the table's schema (a superuser has it), and neither
// touches another session's temporary table.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg_conn.h"
#include "db/table_info.h"

namespace limpera::db {

// What the login may do to one table; a refusal says why, in Portuguese.
struct MaintainRights {
  bool found = false;          // a table of that schema and name exists
  bool mayVacuum = false;      // VACUUM, VACUUM FULL, ANALYZE
  bool mayReindex = false;     // REINDEX TABLE
  std::string vacuumRefusal;   // empty when mayVacuum
  std::string reindexRefusal;  // empty when mayReindex
};

// The statement ReadMaintainRights sends to a server of that version
// (server_version_num): one text up to 16, another from 17.
std::string_view MaintainRightsSQL(int serverVersion);

// The rights on each table named (schemas[i], names[i]), in that order, in
// one statement; the statement's error when it fails. Names are matched as
// they are, never resolved through the search path, so a schema the login
// may not use does not fail the statement.
std::expected<std::vector<MaintainRights>, pg::Error> ReadMaintainRights(pg::Conn& conn, const NameArrays& tables);

}  // namespace limpera::db
