#pragma once
// The judgement the blocker monitor makes before it signals a session.
// Pure: no database, no state.
#include <cstdint>
#include <string>

#include "db/backend_info.h"

namespace limpera::vacuum {

// Which rule judged a session. A reason's text may change from one poll to
// the next (the seconds it counts); its rule names the same judgement, so
// that a session spared for one reason is reported once.
enum class SafetyRule {
  AbortedTransaction,      // idle in an aborted transaction that holds no writes
  AbortedWithWrites,       // idle in a transaction aborted past a savepoint, writes before it still pending
  PoolCleanup,             // a parked pool connection that wrote nothing
  YoungIdleTransaction,    // idle in a transaction busy within the idle limit
  OldIdleTransaction,      // idle in a transaction past the idle limit, nothing written
  IdleWithPendingWrites,   // idle in a transaction past the idle limit, with writes not yet committed
  Idle,                    // no transaction
  WroteInTransaction,      // active, its transaction has written
  WritingStatement,        // active, its statement writes
  CutStatement,            // active, its statement text is cut short
  Reading,                 // active, reading
  Autovacuum,              // an ordinary autovacuum worker
  AntiWraparoundVacuum,    // an autovacuum worker preventing transaction ID wraparound
  PreparedTransaction,     // no session at all: a prepared transaction
  UnknownState,            // a state the monitor does not know, or one hidden from the login
};

struct SafetyVerdict {
  bool safe = false;
  std::string reason;  // Portuguese text for the log and the run's records
  SafetyRule rule = SafetyRule::UnknownState;
  // Not safe only because ending the session would roll back writes it has
  // not committed yet, in a transaction idle past the limit: safe when the
  // run was told it may end such transactions too.
  bool pendingWrites = false;
};

// Reasons of the rules that look past the statement's first words.
inline constexpr const char* kWroteInTransactionReason = "transação com escrita em andamento";
inline constexpr const char* kCutQueryReason = "consulta incompleta (pode conter escrita)";
// An idle transaction's pending writes: "conexão inativa há 35s com escritas pendentes".
inline constexpr const char* kPendingWritesSuffix = "s com escritas pendentes";
inline constexpr const char* kAbortedWithWritesReason = "conexão inativa (transação abortada com escritas pendentes)";
inline constexpr const char* kAutovacuumReason = "autovacuum em andamento";
inline constexpr const char* kAntiWraparoundReason = "autovacuum contra wraparound (nunca interrompido)";

// Never safe: an active session whose transaction has written (it holds a
// transaction ID, whatever its current statement says: cancelling it would
// roll its writes back); an active session whose statement writes or whose
// text is cut short (the cut part may write); a transaction busy within the
// last idleLimitS seconds; a transaction holding writes however long it has
// been idle (pendingWrites: the run may allow ending it past idleLimitS); an
// autovacuum worker preventing wraparound (PostgreSQL itself never cancels
// one); a session in an unknown state. Safe: readers, idle sessions,
// aborted transactions without writes, parked pool connections that wrote
// nothing, transactions idle for longer than idleLimitS that wrote nothing,
// and ordinary autovacuum workers. idleLimitS is 30 in production.
SafetyVerdict IsSafeToTerminate(const db::ActivityInfo& info, std::int64_t idleLimitS = 30);

// A prepared transaction is never safe: no session holds it, only COMMIT
// PREPARED or ROLLBACK PREPARED by its owner releases it.
SafetyVerdict IsSafeToTerminate(const db::PreparedXact& prepared);

}  // namespace limpera::vacuum
