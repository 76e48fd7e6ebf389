#pragma once
// What the server reports about other sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace limpera::db {

// One backend from pg_stat_activity; every field but PID may be NULL there
// (also when the login may not see other users' sessions).
struct ActivityInfo {
  std::int32_t pid = 0;
  std::optional<std::string> usename;
  std::optional<std::string> applicationName;
  std::optional<std::string> clientAddr;
  std::optional<std::string> state;
  std::optional<std::string> waitEventType;
  std::optional<std::string> waitEvent;
  std::optional<std::string> querySnippet;  // first 200 characters of the current or last statement
  std::optional<std::int64_t> queryAgeS;    // seconds since that statement started
  // The statement as far as the server keeps it (at most kQueryTextLimit
  // characters): what the blocker monitor judges. Absent when not read.
  std::optional<std::string> queryText;
  // QueryText is not the whole statement: cut by the server
  // (track_activity_query_size) or at kQueryTextLimit.
  bool queryCut = false;
  // The transaction holds a transaction ID (backend_xid): it has written.
  bool holdsXid = false;
  // "client backend", "autovacuum worker", … (backend_type).
  std::optional<std::string> backendType;
};

// How much of another session's statement the monitor reads to judge it.
inline constexpr int kQueryTextLimit = 8192;

// A prepared transaction (PREPARE TRANSACTION) from pg_prepared_xacts. It
// belongs to no session: nothing but COMMIT PREPARED or ROLLBACK PREPARED
// releases its locks, and nobody can signal it.
struct PreparedXact {
  std::string gid;                   // the name it was prepared under
  std::optional<std::string> owner;  // the role that prepared it
  std::optional<std::int64_t> ageS;  // whole seconds since it was prepared
  std::string xid;                   // its transaction ID, as text
};

// The lock a maintenance statement takes on its table.
enum class TableLockMode {
  AccessExclusive,       // VACUUM FULL: conflicts with every other lock, readers' included
  ShareUpdateExclusive,  // VACUUM, ANALYZE: conflicts with other maintenance and with DDL
};

// Who stands between a statement and its table lock: the sessions that
// hold a conflicting lock on the table (its TOAST table or an index of
// either), or that the statement waits for, and the prepared transactions
// holding such a lock.
struct TableLockBlockers {
  std::vector<std::int32_t> pids;  // client-visible PIDs (a parallel worker stands for its leader)
  std::vector<PreparedXact> prepared;
  bool Empty() const { return pids.empty() && prepared.empty(); }
};

// One lock on a table held by an active session.
struct LockHolder {
  std::int32_t pid = 0;
  std::optional<std::string> state;
  std::optional<std::string> querySnippet;
};

}  // namespace limpera::db
