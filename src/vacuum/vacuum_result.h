#pragma once
// What the vacuum of one table did: outcome, duration, sizes, dead tuples,
// bloat, and the blockers its monitor saw. A plain value; copies only.
// A figure that was not measured (the statement did not run to its end, or
// the reading failed) is absent, never a copy of the figure before nor a 0.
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
  Skipped,    // "SKIPPED": the server did nothing to the table (no right to, or it was gone); SkipReason says why
  Blocked,    // "BLOCKED": given up after its attempts found the table locked for the time limit; blockedBy says by whom
};

// "SUCCESS", "CANCELLED", "ERROR", "SKIPPED" or "BLOCKED".
std::string_view OutcomeText(VacuumOutcome o);

struct VacuumResult {
  db::TableInfo table;                                  // as selected, unchanged
  VacuumOutcome outcome = VacuumOutcome::Error;
  double durationS = 0;                                 // the statement alone
  std::map<std::int32_t, db::ActivityInfo> blockersSeen;
  std::optional<std::vector<std::int32_t>> terminatedPIDs;  // absent when none was terminated
  std::map<std::int32_t, std::string> skippedPIDs;
  std::vector<SessionRecord> sessions;                  // spared, cancelled, terminated, in order
  std::optional<std::int64_t> sizeBefore;               // absent when the read failed
  std::optional<std::int64_t> sizeAfter;                // read after a SUCCESS; absent otherwise or when the read failed
  std::string sizeBeforePretty;                         // empty when sizeBefore is absent
  std::string sizeAfterPretty;                          // empty when sizeAfter is absent
  std::int64_t deadBefore = 0;                          // Table.NDeadTup
  std::optional<std::int64_t> deadAfter;                // read after a SUCCESS; absent otherwise or when the read failed
  std::optional<double> bloatBefore;                    // full mode, tables of 1 MiB or more
  std::optional<double> bloatAfter;                     // measured again after a SUCCESS (full mode, still 1 MiB or more)
  bool didFull = false;                                 // VACUUM FULL ANALYZE succeeded
  std::optional<std::string> errorMsg;                  // set exactly when ERROR
  std::optional<std::string> skipReason;                // set exactly when SKIPPED, in Portuguese
  std::vector<SessionRecord> blockedBy;                 // BLOCKED: who held the table when it was given up
};

// SizeBefore − SizeAfter for a SUCCESS that shrank the table, both sizes
// measured; else 0. What the run's totals add up.
std::int64_t SizeSaved(const VacuumResult& r);
// The same as a measurement: absent for a SUCCESS whose size before or
// after is unknown; 0 for every other outcome (nothing was given back).
std::optional<std::int64_t> MeasuredSaving(const VacuumResult& r);
// DeadBefore − DeadAfter when DeadAfter was read and is smaller; else 0.
std::int64_t DeadEliminated(const VacuumResult& r);
// The same as a measurement: absent for a SUCCESS whose dead tuples after
// are unknown; 0 for every other outcome.
std::optional<std::int64_t> MeasuredDeadEliminated(const VacuumResult& r);

}  // namespace limpera::vacuum
