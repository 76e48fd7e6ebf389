#pragma once
// What the server's progress views say about one backend's maintenance
// statement (VACUUM, VACUUM FULL, REPACK, ANALYZE, REINDEX / CREATE INDEX).
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::db {

// The units a progress reading counts in.
enum class ProgressUnit {
  None,     // the phase reports nothing countable
  Blocks,   // heap or index blocks
  Tuples,   // rows
  Indexes,  // indexes rebuilt or vacuumed
  Lockers,  // sessions waited for
  Tables,   // child tables sampled
};

// One row of pg_stat_progress_{cluster,repack,vacuum,analyze,create_index}, with
// the counters that measure the current phase already picked out.
struct ProgressRow {
  std::string command;  // "VACUUM", "VACUUM FULL", "REPACK", "ANALYZE", "REINDEX CONCURRENTLY", ...
  std::string phase;    // the server's phase text, as the views spell it
  ProgressUnit unit = ProgressUnit::None;
  std::optional<std::int64_t> done;   // absent when the phase counts nothing
  std::optional<std::int64_t> total;  // absent or 0 when the total is not known
};

}  // namespace limpera::db
