#pragma once
// What the server reports about other sessions, and the two error tests
// that tell a cancelled or deadlocked statement from a failed one.
#include <cstdint>
#include <optional>
#include <string>

#include "db/pg_error.h"

namespace limpera::db {

// One backend from pg_stat_activity; every field but PID may be NULL there
// (also when the login may not see other users' sessions).
struct ActivityInfo {
  std::int32_t PID = 0;
  std::optional<std::string> Usename;
  std::optional<std::string> ApplicationName;
  std::optional<std::string> ClientAddr;
  std::optional<std::string> State;
  std::optional<std::string> WaitEventType;
  std::optional<std::string> WaitEvent;
  std::optional<std::string> QuerySnippet;  // first 200 characters of the current or last statement
  std::optional<std::int64_t> QueryAgeS;    // seconds since that statement started
  // The statement as far as the server keeps it (at most kQueryTextLimit
  // characters): what the blocker monitor judges. Absent when not read.
  std::optional<std::string> QueryText;
  // QueryText is not the whole statement: cut by the server
  // (track_activity_query_size) or at kQueryTextLimit.
  bool QueryCut = false;
  // The transaction holds a transaction ID (backend_xid): it has written.
  bool HoldsXid = false;
};

// How much of another session's statement the monitor reads to judge it.
inline constexpr int kQueryTextLimit = 8192;

// One lock on a table held by an active session.
struct LockHolder {
  std::int32_t PID = 0;
  std::optional<std::string> State;
  std::optional<std::string> QuerySnippet;
};

// Server reports (not wrapped ones) with SQLSTATE 40P01, respectively 57014.
bool IsDeadlockDetected(const pg::Error& err);
bool IsQueryCanceled(const pg::Error& err);
bool IsDeadlockDetected(const pg::Error* err);  // false for null
bool IsQueryCanceled(const pg::Error* err);     // false for null

}  // namespace limpera::db
