#pragma once
// DatabaseManager: how to reach one server, and every catalogue query and
// control statement the program needs, each on a connection the caller owns.
//
// Immutable after construction: one instance serves any number of threads
// (share it as std::shared_ptr<const DatabaseManager>). It keeps no
// connection; each connection it opens is handed to the caller, who closes
// it (pg::Conn does on destruction). A pg::Conn is used by one thread at a
// time; a concurrent second use fails with pg::ErrorKind::Busy, which the
// measuring operations fold into their neutral value like any failure.
//
// Operations that decide the caller's course return std::expected; the
// measuring ones fold every failure into a neutral value (0, "", empty list,
// false, absent) that callers treat as unknown.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/activity_level.h"
#include "db/backend_info.h"
#include "db/conn_errors.h"
#include "db/connection_params.h"
#include "db/horizon.h"
#include "db/invalid_index.h"
#include "db/pg_conn.h"
#include "db/potential.h"
#include "db/statement_progress.h"
#include "db/stats_reset.h"
#include "db/table_info.h"
#include "db/tuple_measure.h"

namespace limpera::db {

// The server as a connection sees it: address and port joined by ":" (just
// ":" when the server reports neither), database, login. Texts left empty
// when their query fails.
struct ServerIdentity {
  std::string addr;
  std::string database;
  std::string user;
};

// One database of the server and what it occupies on disk.
struct DatabaseSize {
  std::string name;
  std::optional<std::int64_t> bytes;
};

// One index's estimate (DatabaseManager::EstimateIndexBloat).
struct IndexBloat {
  std::string schema;              // the table's, and so the index's
  std::string table;
  std::string index;
  std::int64_t bytes = 0;          // its pages at their last count
  std::int64_t recoverableBytes = 0;
  bool exclusion = false;          // backs an exclusion constraint: no concurrent rebuild of it alone
};

// What a selection reads about one database (DatabaseManager::ReadCandidates).
struct CandidateReading {
  SizeInfo databaseSize;                       // {0, ""} when it could not be read
  std::optional<std::string> extensionSchema;  // absent when not installed or not read
  // The candidates, largest total size first: those above the dead-tuple
  // threshold and those a rewrite would give enough space back from
  // (candidate_rule.h), each with its reason.
  std::vector<EstimatedPotential> estimates;
  CountersState counters;                      // for the reset of the statistics counters
  // The database's ages and limits (as GetDatabaseAge; absent when the first
  // statement fails), the flagged count from the rows read, candidates
  // included.
  DatabaseAge databaseAge;
  // The flagged tables that are not candidates, in GetWraparoundTables' order.
  std::vector<TableInfo> wraparound;
};

// The database's size and ages as one statement reads them
// (DatabaseManager::GetDatabaseState).
struct DatabaseState {
  SizeInfo size;    // {0, ""} when it could not be read
  DatabaseAge age;  // every field absent when it could not be read
};

// A run's candidates, with the number of tables at or past their freeze
// limit among all those the same statement scanned (DatabaseAge::flaggedTables).
struct CandidateList {
  std::vector<TableInfo> tables;
  std::int64_t flaggedTables = 0;
};

class DatabaseManager {
 public:
  explicit DatabaseManager(ConnectionParams params);
  const ConnectionParams& Params() const { return params_; }

  // --- connections (database_manager_conn.cpp) ---
  // TLS first (no certificate check); one plain retry only when the server
  // refuses TLS. An empty name means Params().Dbname. Blocks up to 10 s per attempt.
  // The role names the session on the server (application_name); the
  // session watches what `watch` names (pg::SessionWatch).
  std::expected<pg::Conn, pg::Error> Connect(std::string_view dbname, SessionRole role = SessionRole::Work,
                                             const pg::SessionWatch& watch = {}) const;
  // "SELECT 1;" answers; an empty (default-constructed or closed) Conn is not alive.
  bool IsAlive(pg::Conn& conn) const;
  // Keeps conn when alive; otherwise closes it, logs, and replaces it by a
  // new Connect(dbname). On failure conn is left empty and the error returned.
  // A connection in use by another thread right now is left untouched and
  // the Busy error returned: the caller must open a fresh one of its own.
  std::expected<void, pg::Error> EnsureConnection(pg::Conn& conn, std::string_view dbname,
                                                  SessionRole role = SessionRole::Work,
                                                  const pg::SessionWatch& watch = {}) const;
  std::expected<std::string, pg::Error> GetServerVersion(pg::Conn& conn) const;
  // Opens and closes a connection of its own to Params().Dbname.
  std::expected<std::vector<std::string>, pg::Error> ListDatabases() const;
  // The same databases, in the same order, each with its size in bytes
  // (absent where the login may not connect to it, so the server cannot
  // measure it). Opens and closes a connection of its own; logs nothing.
  std::expected<std::vector<DatabaseSize>, pg::Error> ListDatabaseSizes() const;
  ServerIdentity GetServerIdentity(pg::Conn& conn) const;

  // --- candidates (database_manager_candidates.cpp) ---
  // The tables are the database's user tables, partitioned ones included on
  // every server, other sessions' temporary tables never.
  // threshold is a fraction (0.01 = 1 %). Both ≤ 0: every user table.
  // Otherwise the tables above the dead-tuple threshold and, with
  // `freeSpace`, those a rewrite would give enough space back from
  // (candidate_rule.h). Each with its candidateReason; largest total size
  // first.
  std::expected<std::vector<TableInfo>, pg::Error> GetTablesNeedingVacuum(pg::Conn& conn, double threshold,
                                                                          std::int64_t minDeadTuples,
                                                                          bool freeSpace = false) const;
  // GetTablesNeedingVacuum without freeSpace, with the flagged tables
  // counted in the same scan: a run needs no statement of its own for them.
  std::expected<CandidateList, pg::Error> ListRunCandidates(pg::Conn& conn, double threshold,
                                                            std::int64_t minDeadTuples) const;
  // Everything a selection reads, in three statements: the database's size
  // (as GetDatabaseSize) with the schema of `extension` (as ExtensionSchema),
  // the database's ages and what its counters know, then the candidates (as
  // GetTablesNeedingVacuum with freeSpace: same rows, order and figures) in
  // the same scan as the flagged tables, then the candidates' indexes; each
  // candidate with its estimate (as EstimatePotential gives it). A failure
  // of the first statement leaves its neutral values; of the second, the
  // error; of the third, no index is estimated.
  std::expected<CandidateReading, pg::Error> ReadCandidates(pg::Conn& conn, std::string_view dbname,
                                                            std::string_view extension, double threshold,
                                                            std::int64_t minDeadTuples) const;
  // Every index of an ordinary user table that a rebuild would make smaller
  // (recoverable bytes > 0), as the selection estimates it, by table; in
  // three statements for the whole database (the tables' shapes, their
  // indexes, the names of those that would shrink).
  std::expected<std::vector<IndexBloat>, pg::Error> EstimateIndexBloat(pg::Conn& conn) const;
  // Every table at or past its freeze limit (TableAge::flagged), whatever
  // its dead tuples, in the candidates' row form; oldest first.
  std::expected<std::vector<TableInfo>, pg::Error> GetWraparoundTables(pg::Conn& conn) const;
  // The same, with their number (every flagged table) as flaggedTables.
  std::expected<CandidateList, pg::Error> ListWraparoundTables(pg::Conn& conn) const;

  // --- ages and sizes (database_manager_tables.cpp) ---
  // The connection's database's ages, the server's freeze limits and the
  // number of flagged tables; every field absent when the query fails.
  DatabaseAge GetDatabaseAge(pg::Conn& conn) const;
  // The database's size (as GetDatabaseSize) and ages (as GetDatabaseAge)
  // in one statement; the flagged tables counted only with `countFlagged`
  // (a scan of every table; absent otherwise). When that statement fails,
  // each is read on its own, so that one failing leaves the other.
  DatabaseState GetDatabaseState(pg::Conn& conn, std::string_view dbname, bool countFlagged) const;
  // One table's ages now; every field absent (not flagged) for a missing
  // table or on failure.
  TableAge GetTableAge(pg::Conn& conn, std::string_view schema, std::string_view table) const;
  // The same for many tables in one statement, in their order.
  std::vector<TableAge> GetTableAges(pg::Conn& conn, std::span<const TableInfo> tables) const;
  void ClearStatSnapshot(pg::Conn& conn) const;
  std::int64_t GetDeadTuples(pg::Conn& conn, std::string_view schema, std::string_view table) const;
  // qualifiedName is resolved by the server as a table reference.
  SizeInfo GetTableSize(pg::Conn& conn, std::string_view qualifiedName) const;
  SizeInfo GetDatabaseSize(pg::Conn& conn, std::string_view dbname) const;
  // The tables of the index phase: partitioned ones only from 14 (before, a
  // REINDEX skips them), temporary ones never.
  std::expected<std::vector<UserTable>, pg::Error> ListUserTables(pg::Conn& conn) const;
  std::vector<TableIndex> ListTableIndexes(pg::Conn& conn, std::string_view schema, std::string_view table) const;

  // --- invalid indexes (database_manager_indexes.cpp) ---
  // Every invalid index of the table and of its TOAST table, each with
  // whether it is a leftover of an interrupted rebuild (InvalidIndex);
  // ordered by the index's schema and name; empty for a table that does not
  // exist.
  std::expected<std::vector<InvalidIndex>, pg::Error> ListInvalidIndexes(pg::Conn& conn, std::string_view schema,
                                                                        std::string_view table) const;
  // The same for every user table of the connection's database, ordered by
  // table, then index.
  std::expected<std::vector<InvalidIndex>, pg::Error> ListInvalidIndexes(pg::Conn& conn) const;

  // --- bloat (database_manager_bloat.cpp) ---
  // One EstimatedPotential per table, same order, each the estimate
  // (table_estimate.h) of the table of that schema and name now: no figure
  // for a missing table or on failure. One statement per table and one for
  // all their indexes. The heap's figure of one table alone is
  // db::TableBloatEstimate (run_figures.h).
  std::vector<EstimatedPotential> EstimatePotential(pg::Conn& conn, std::span<const TableInfo> tables) const;

  // --- exact measurement (database_manager_measure.cpp) ---
  // The schema an extension is installed in; absent when it is not installed.
  std::expected<std::optional<std::string>, pg::Error> ExtensionSchema(pg::Conn& conn,
                                                                      std::string_view extension) const;
  // A table or materialized view named as SQL would name it ("schema"."name",
  // or unquoted), resolved by the server in the connection's database.
  // Absent when no such relation exists, it is of another kind or it is a
  // temporary table (another session's); an error for a reference that is
  // not a name at all (the server's words).
  std::expected<std::optional<ResolvedTable>, pg::Error> ResolveTable(pg::Conn& conn,
                                                                     std::string_view reference) const;
  // pgstattuple_approx (exact = false) or pgstattuple (exact = true: reads
  // every page) of the relation with this oid, from the extension's schema.
  std::expected<TupleMeasure, pg::Error> MeasureTable(pg::Conn& conn, std::string_view extensionSchema,
                                                     std::int64_t oid, bool exact) const;
  // --- backend control (database_manager_backends.cpp) ---
  bool CanTerminateBackends(pg::Conn& conn) const;
  std::vector<std::int32_t> GetBlockingPIDs(pg::Conn& conn, std::int32_t pid) const;
  std::vector<ActivityInfo> GetActivityForPIDs(pg::Conn& conn, std::span<const std::int32_t> pids) const;
  std::vector<LockHolder> GetTableLockHolders(pg::Conn& conn, std::string_view schema, std::string_view table) const;
  // What keeps a statement of backend waiterPID from taking `mode` on the
  // table qualifiedName (QuoteIdent form), whether or not it waits right now:
  // the sessions holding a conflicting lock on the table, its TOAST table or
  // their indexes, with those waiterPID waits for, when their transaction is
  // at least minHolderAge old and began before waiterPID's latest statement
  // (its latest attempt at the lock) did; and the prepared transactions
  // holding such a lock. Never waiterPID or the caller's own session. Empty on any failure
  // (a dropped table included).
  TableLockBlockers GetTableLockBlockers(pg::Conn& conn, std::int32_t waiterPID, std::string_view qualifiedName,
                                         TableLockMode mode, std::chrono::milliseconds minHolderAge) const;
  bool CancelBackend(pg::Conn& conn, std::int32_t pid) const;
  bool TerminateBackend(pg::Conn& conn, std::int32_t pid) const;
  // The progress row of backend pid's running maintenance statement; absent
  // when it reports none (between statements, a statement without progress
  // reporting) or when the query fails.
  std::optional<ProgressRow> GetStatementProgress(pg::Conn& conn, std::int32_t pid) const;

  // --- the xmin horizon (database_manager_horizon.cpp) ---
  // What holds back the horizon of the connection's database: its
  // sessions whose transaction is at least minAge old, slots, prepared
  // transactions and standbys, oldest first, each with the dead rows it
  // keeps. Absent when the statement fails.
  std::optional<Horizon> GetHorizon(pg::Conn& conn, std::chrono::seconds minAge = kHorizonMinAge) const;

  // --- activity (database_manager_activity.cpp) ---
  // Absent when the counting statement fails. An empty name means Params().Dbname.
  // `own`: backends of this process that are not the database's activity
  // (a maintenance run's connections); left out like the measuring session.
  std::optional<ActivityLevel> GetActivityLevel(pg::Conn& conn, std::string_view dbname,
                                                std::span<const std::int32_t> own = {}) const;

 private:
  // One attempt; its log lines are added to `lines` for Connect to write.
  std::expected<pg::Conn, pg::Error> connect(std::string_view dbname, bool useTLS, SessionRole role,
                                             const pg::SessionWatch& watch, std::vector<std::string>& lines) const;
  std::string dbOrDefault(std::string_view dbname) const;

  ConnectionParams params_;
};

// Builds a manager over the parameters.
std::shared_ptr<const DatabaseManager> New(ConnectionParams params);

}  // namespace limpera::db
