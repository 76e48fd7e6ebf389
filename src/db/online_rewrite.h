#pragma once
// Whether the server can rewrite a table online. From PostgreSQL 19,
// REPACK (CONCURRENTLY) copies a table under SHARE UPDATE EXCLUSIVE (readers
// and writers go on), replays what they changed meanwhile through logical
// decoding, and takes ACCESS EXCLUSIVE only to swap the files at the end.
// The server refuses it for (found on 19.0):
//
//   a partitioned table ("consider running the command on individual
//   partitions"), a materialized view, anything but an ordinary table;
//   a system catalog, a user catalog table (user_catalog_table);
//   an UNLOGGED or temporary table ("only for permanent relations");
//   wal_level = minimal;
//   a table without an identity index: REPLICA IDENTITY DEFAULT needs a
//   primary key that is not DEFERRABLE, USING INDEX a valid index, and
//   FULL and NOTHING are refused outright;
//   a login without MAINTAIN on the table (the database's owner may VACUUM
//   FULL a table of another owner, but not REPACK it).
//
// It needs no REPLICATION attribute and no free max_replication_slots; it
// does need a free background worker (max_worker_processes), which only the
// statement itself finds out. Every older server rewrites offline only.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pg_conn.h"
#include "db/table_info.h"

namespace limpera::db {

// The statement of an online rewrite, as the result records name it.
inline constexpr const char* kOnlineRewriteStatement = "REPACK (CONCURRENTLY)";

// Why a table cannot be rewritten online; None when it can.
enum class OfflineCause {
  None,
  OldServer,           // the server has no online rewrite (before 19)
  Missing,             // no such table
  Partitioned,         // a partitioned parent
  MaterializedView,
  NotATable,           // any other kind of relation
  SystemCatalog,       // a system catalog or a user catalog table
  Temporary,
  Unlogged,
  WalLevelMinimal,
  IdentityFull,        // REPLICA IDENTITY FULL
  IdentityNothing,     // REPLICA IDENTITY NOTHING
  DeferrablePrimaryKey,  // the only identity would be a DEFERRABLE primary key
  NoIdentityIndex,     // neither a primary key nor a replica identity index
  NoMaintainRight,     // the login may VACUUM FULL it, but not REPACK it
};

// The decision for one table; reason is Portuguese and empty when online.
struct RewritePlan {
  bool online = false;
  OfflineCause cause = OfflineCause::None;
  std::string reason;
};

// The words of a cause; the server's version names an old server.
std::string OfflineReason(OfflineCause cause, int serverVersion);

// The statement ReadRewritePlans sends to a server of that version; empty
// before 19, where nothing needs asking.
std::string_view OnlineRewriteSQL(int serverVersion);

// The decision for each table named (schemas[i], names[i]), in that order,
// in one statement keyed by each table's oid; before 19 without asking the
// server. The statement's error when it fails (the caller then lets the
// server decide: a refused REPACK falls back like any other).
std::expected<std::vector<RewritePlan>, pg::Error> ReadRewritePlans(pg::Conn& conn, const NameArrays& tables);

// REPACK (CONCURRENTLY) does not keep the rows' visibility for older
// snapshots: once it commits, a transaction whose snapshot was taken before
// its final lock (REPEATABLE READ or SERIALIZABLE, a cursor, pg_dump,
// logical replication's initial copy) and that had not read the table yet
// reads it as empty, and its UPDATEs and DELETEs find nothing — without an
// error. So it is used only when the run asks for it, and not while a
// session of the database holds a snapshot that could be such a one.
struct SnapshotHolder {
  std::int32_t pid = 0;
  std::string application;
  std::string state;
};

// The sessions of the connection's database, other than the connection's
// own and `ownPids` (the run's other sessions), that hold a snapshot
// outliving one short statement: idle in a transaction with a snapshot, in
// a transaction or statement older than a second, pg_dump, or a WAL sender
// (a subscriber's initial copy). A READ COMMITTED statement of a moment is
// not one: its next statement takes a new snapshot. At most five, oldest
// first.
std::expected<std::vector<SnapshotHolder>, pg::Error> ReadSnapshotHolders(pg::Conn& conn,
                                                                          const std::vector<std::int32_t>& ownPids);

// Why the table is rewritten offline all the same while these sessions
// hold their snapshots, in Portuguese.
std::string SnapshotHoldersReason(const std::vector<SnapshotHolder>& holders);

// Why a run that did not ask for online rewrites rewrites offline.
inline constexpr const char* kOnlineRewriteNotAsked =
    "reescrita online não pedida: REPACK (CONCURRENTLY) faz transações com snapshot anterior (REPEATABLE READ, "
    "pg_dump) lerem a tabela vazia";

}  // namespace limpera::db
