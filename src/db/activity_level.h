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
};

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
