#pragma once
// How busy a database is right now, and whether maintenance is safe to run.
// ClassifyActivityLevel and HumanDur are pure.
#include <cstdint>
#include <string>
#include <vector>

namespace limpera::db {

// A session that runs a statement or holds a transaction.
struct ActivitySession {
  std::int32_t pid = 0;
  std::string app;        // first 40 characters of application_name; empty when none
  std::string state;
  int xactAgeS = 0;       // age of its transaction, whole seconds; 0 when none
  int queryAgeS = 0;      // age of its current or last statement; 0 when none
  bool holdsXid = false;  // it holds a transaction id (it has written)
  std::string lastQuery;  // first 60 characters of its current or last statement
  // Empty where the server says NULL: another login's session for a role
  // without pg_read_all_stats, a client on a Unix socket, a session not waiting.
  std::string user;
  std::string clientAddr;  // host form, without the mask ("127.0.0.1")
  std::string waitEventType;
  std::string waitEvent;
  // Sessions whose locks this one waits for (pg_blocking_pids); asked only of
  // a session that waits for a lock, the call being costly on a busy server.
  std::vector<std::int32_t> blockedBy;
  std::string query;       // the statement, at most kActivityQueryLimit characters
  bool queryCut = false;   // Query is not the whole statement (cut here or by the server)
};

// How much of each session's statement one activity reading carries: the
// panel reads it every few seconds, so long texts stay bounded.
inline constexpr int kActivityQueryLimit = 2000;

// One measurement of a database's sessions (the measuring session excluded).
struct ActivityLevel {
  int totalConns = 0;
  int hiddenConns = 0;      // state NULL: the login may not see them
  int activeQueries = 0;
  int openTx = 0;
  int idleInTx = 0;         // idle in transaction, aborted or not
  int idleInTxAborted = 0;
  int xidLockConns = 0;     // idle in transaction and holding a transaction id
  int blockedConns = 0;     // waiting for a lock
  int maxConnections = 0;   // server limit; 0 when unread (the classification assumes 100)
  int longestXactSec = 0;
  int longestQuerySec = 0;
  bool restricted = false;  // HiddenConns > 0
  std::string level;        // "safe", "attention", "warning" or "unknown"
  std::string label;
  std::string message;
  std::vector<ActivitySession> sessions;
};

// Fills Level, Label and Message from the counts; sets MaxConnections to 100
// when it is below 1 (except for a restricted measurement, left as read).
void ClassifyActivityLevel(ActivityLevel& a);

// 45 → "45s", 120 → "2m", 125 → "2m5s", 3600 → "60m".
std::string HumanDur(int seconds);

}  // namespace limpera::db
