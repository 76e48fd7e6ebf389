#pragma once
// What the server reports about other sessions.
#include <cstdint>
#include <optional>
#include <string>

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
};

// How much of another session's statement the monitor reads to judge it.
inline constexpr int kQueryTextLimit = 8192;

// One lock on a table held by an active session.
struct LockHolder {
  std::int32_t pid = 0;
  std::optional<std::string> state;
  std::optional<std::string> querySnippet;
};

}  // namespace limpera::db
