#pragma once
// How busy a database is right now, and whether maintenance is safe to run.
// classifyActivityLevel and HumanDur are pure.
#include <cstdint>
#include <string>
#include <vector>

namespace limpera::db {

// A session that runs a statement or holds a transaction.
struct ActivitySession {
  std::int32_t PID = 0;
  std::string App;        // first 40 characters of application_name; empty when none
  std::string State;
  int XactAgeS = 0;       // age of its transaction, whole seconds; 0 when none
  int QueryAgeS = 0;      // age of its current or last statement; 0 when none
  bool HoldsXid = false;  // it holds a transaction id (it has written)
  std::string LastQuery;  // first 60 characters of its current or last statement
};

// One measurement of a database's sessions (the measuring session excluded).
struct ActivityLevel {
  int TotalConns = 0;
  int HiddenConns = 0;      // state NULL: the login may not see them
  int ActiveQueries = 0;
  int OpenTx = 0;
  int IdleInTx = 0;         // idle in transaction, aborted or not
  int IdleInTxAborted = 0;
  int XidLockConns = 0;     // idle in transaction and holding a transaction id
  int BlockedConns = 0;     // waiting for a lock
  int MaxConnections = 0;   // server limit; 0 when unread (the classification assumes 100)
  int LongestXactSec = 0;
  int LongestQuerySec = 0;
  bool Restricted = false;  // HiddenConns > 0
  std::string Level;        // "safe", "attention", "warning" or "unknown"
  std::string Label;
  std::string Message;
  std::vector<ActivitySession> Sessions;
};

// Fills Level, Label and Message from the counts; sets MaxConnections to 100
// when it is below 1 (except for a restricted measurement, left as read).
void classifyActivityLevel(ActivityLevel& a);

// 45 → "45s", 120 → "2m", 125 → "2m5s", 3600 → "60m".
std::string HumanDur(int seconds);

}  // namespace limpera::db
