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
};

// "SUCCESS", "CANCELLED" or "ERROR".
std::string_view OutcomeText(VacuumOutcome o);

struct VacuumResult {
  db::TableInfo Table;                                  // as selected, unchanged
  VacuumOutcome Outcome = VacuumOutcome::Error;
  double DurationS = 0;                                 // the statement alone
  std::map<std::int32_t, db::ActivityInfo> BlockersSeen;
  std::optional<std::vector<std::int32_t>> TerminatedPIDs;  // absent when none was terminated
  std::map<std::int32_t, std::string> SkippedPIDs;
  std::vector<SessionRecord> Sessions;                  // spared, cancelled, terminated, in order
  std::int64_t SizeBefore = 0;
  std::int64_t SizeAfter = 0;                           // 0 unless SUCCESS (and 0 when the read failed)
  std::string SizeBeforePretty;
  std::string SizeAfterPretty;                          // empty unless SUCCESS
  std::int64_t DeadBefore = 0;                          // Table.NDeadTup
  std::int64_t DeadAfter = 0;                           // read after SUCCESS; otherwise DeadBefore
  std::optional<double> BloatBefore;                    // full mode, tables of 1 MiB or more
  std::optional<double> BloatAfter;                     // measured again, or BloatBefore
  bool DidFull = false;                                 // VACUUM FULL ANALYZE succeeded
  std::optional<std::string> ErrorMsg;                  // set exactly when ERROR
  bool TimedOut = false;                                // CANCELLED by its own monitor: blocked past the limit
};

// SizeBefore − SizeAfter for a SUCCESS that shrank the table; else 0.
std::int64_t SizeSaved(const VacuumResult& r);
// DeadBefore − DeadAfter when positive; else 0.
std::int64_t DeadEliminated(const VacuumResult& r);

}  // namespace limpera::vacuum
