#pragma once
// What the vacuum of one table did: outcome, duration, sizes, dead tuples,
// bloat, and the blockers its monitor saw. A plain value; copies only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/backend_info.h"
#include "db/table_info.h"
#include "vacuum/session_record.h"

namespace limpera::vacuum {

enum class VacuumOutcome {
  Success,    // "SUCCESS": the statement completed
  Cancelled,  // "CANCELLED": SQLSTATE 57014, or the run was cancelled before the quick statement
  Error,      // "ERROR": any other failure; ErrorMsg holds its text
  Blocked,    // "BLOCKED": given up after its attempts found the table locked for the time limit; blockedBy says by whom
};

// "SUCCESS", "CANCELLED", "ERROR" or "BLOCKED".
std::string_view OutcomeText(VacuumOutcome o);

struct VacuumResult {
  db::TableInfo table;                                  // as selected, unchanged
  VacuumOutcome outcome = VacuumOutcome::Error;
  double durationS = 0;                                 // the statement alone
  std::map<std::int32_t, db::ActivityInfo> blockersSeen;
  std::optional<std::vector<std::int32_t>> terminatedPIDs;  // absent when none was terminated
  std::map<std::int32_t, std::string> skippedPIDs;
  std::vector<SessionRecord> sessions;                  // spared, cancelled, terminated, in order
  std::int64_t sizeBefore = 0;
  std::int64_t sizeAfter = 0;                           // 0 unless SUCCESS (and 0 when the read failed)
  std::string sizeBeforePretty;
  std::string sizeAfterPretty;                          // empty unless SUCCESS
  std::int64_t deadBefore = 0;                          // Table.NDeadTup
  std::int64_t deadAfter = 0;                           // read after SUCCESS; otherwise DeadBefore
  std::optional<double> bloatBefore;                    // full mode, tables of 1 MiB or more
  std::optional<double> bloatAfter;                     // measured again, or BloatBefore
  bool didFull = false;                                 // VACUUM FULL ANALYZE succeeded
  std::optional<std::string> errorMsg;                  // set exactly when ERROR
  std::vector<SessionRecord> blockedBy;                 // BLOCKED: who held the table when it was given up
};

// SizeBefore − SizeAfter for a SUCCESS that shrank the table; else 0.
std::int64_t SizeSaved(const VacuumResult& r);
// DeadBefore − DeadAfter when positive; else 0.
std::int64_t DeadEliminated(const VacuumResult& r);

}  // namespace limpera::vacuum
