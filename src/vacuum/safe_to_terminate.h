#pragma once
// The judgement the blocker monitor makes before it signals a session.
// Pure: no database, no state.
#include <cstdint>
#include <string>

#include "db/backend_info.h"

namespace limpera::vacuum {

struct SafetyVerdict {
  bool safe = false;
  std::string reason;  // Portuguese text for the log and the run's records
};

// Reasons of the two rules that look past the statement's first words.
inline constexpr const char* kWroteInTransactionReason = "transação com escrita em andamento";
inline constexpr const char* kCutQueryReason = "consulta incompleta (pode conter escrita)";

// Never safe: an active session whose transaction has written (it holds a
// transaction ID, whatever its current statement says: cancelling it would
// roll its writes back); an active session whose statement writes or whose
// text is cut short (the cut part may write); a transaction busy within the
// last idleLimitS seconds; a session in an unknown state. Safe: readers,
// idle sessions, aborted transactions, parked pool connections that wrote
// nothing, and transactions idle for longer than idleLimitS (written or
// not). idleLimitS is 30 in production.
SafetyVerdict IsSafeToTerminate(const db::ActivityInfo& info, std::int64_t idleLimitS = 30);

}  // namespace limpera::vacuum
