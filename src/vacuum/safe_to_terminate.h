#pragma once
// The judgement the blocker monitor makes before it signals a session.
// Pure: no database, no state.
#include <cstdint>
#include <string>

#include "db/backend_info.h"

namespace limpera::vacuum {

struct SafetyVerdict {
  bool safe = false;
  std::string reason;  // Portuguese text for the log and the skipped list
};

// Writing sessions, transactions busy within the last idleLimitS seconds and
// sessions in an unknown state are never safe; readers, idle sessions,
// aborted transactions, parked pool connections and transactions idle for
// longer than idleLimitS are. idleLimitS is 30 in production.
SafetyVerdict IsSafeToTerminate(const db::ActivityInfo& info, std::int64_t idleLimitS = 30);

}  // namespace limpera::vacuum
