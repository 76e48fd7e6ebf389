#pragma once
// How close a database and its tables are to transaction-ID wraparound:
// the age of the oldest unfrozen transaction ID and multixact ID against
// the autovacuum freeze limits and the 2^31 hard limit, and the verdict
// the workspace shows for the database.
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::db {

// Transaction IDs (and multixact IDs) compare modulo 2^32: an ID older than
// 2^31 would look like the future, so the server stops assigning new ones
// before an age reaches this.
inline constexpr std::int64_t kXidHardLimit = 2147483648;
// The server starts warning every transaction this many IDs before the limit.
inline constexpr std::int64_t kXidWarnMargin = 40000000;
// From this age on (half of the hard limit) the verdict is critical: half of
// the ID space is in use and the server's own warnings are a matter of time.
inline constexpr std::int64_t kXidCriticalAge = kXidHardLimit / 2;

// One table's ages. The heap and its TOAST table are frozen separately: the
// ages are those of the older of the two.
struct TableAge {
  std::optional<std::int64_t> xidAge;   // age of the oldest unfrozen XID; absent for a relation without one
  std::optional<std::int64_t> mxidAge;  // age of the oldest multixact ID
  // The limits autovacuum applies to this table: its own reloption when set
  // (the server only ever lowers the limit with it), else the server's.
  std::optional<std::int64_t> freezeMaxAge;
  std::optional<std::int64_t> multixactFreezeMaxAge;
  bool flagged = false;  // AgeFlagged(*this) when the row was read
};

// At or past either limit. An absent age or limit never flags.
bool AgeFlagged(const TableAge& age);

// One database's ages and the server's limits.
struct DatabaseAge {
  std::optional<std::int64_t> xidAge;   // age(datfrozenxid)
  std::optional<std::int64_t> mxidAge;  // mxid_age(datminmxid)
  std::optional<std::int64_t> freezeMaxAge;           // autovacuum_freeze_max_age
  std::optional<std::int64_t> multixactFreezeMaxAge;  // autovacuum_multixact_freeze_max_age
  std::optional<std::int64_t> flaggedTables;          // tables at or past their limit
};

enum class WrapVerdict {
  Unknown,    // the database's XID age could not be read and nothing else decides
  Ok,
  Attention,  // an age at or past its autovacuum limit, or a table flagged
  Critical,   // an age at or past kXidCriticalAge
};

struct WrapAssessment {
  WrapVerdict verdict = WrapVerdict::Unknown;
  std::string reason;  // in Portuguese: what decided the verdict
};

// Critical wins over Attention, Attention over Ok. Pure.
WrapAssessment AssessWraparound(const DatabaseAge& age);

// "ok", "atenção", "crítico"; empty for Unknown.
const char* VerdictText(WrapVerdict v);

}  // namespace limpera::db
