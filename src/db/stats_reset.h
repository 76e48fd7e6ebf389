#pragma once
// Whether the server's statistics counters were reset under the selected
// database: after a crash (or pg_stat_reset) every table's counters start
// again from nothing, so every n_dead_tup reads 0 while the dead rows are
// all still there, and no candidate is found by its dead tuples.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::db {

struct CountersState {
  std::optional<std::chrono::system_clock::time_point> serverStartedAt{};  // pg_postmaster_start_time()
  std::optional<std::chrono::system_clock::time_point> statsResetAt{};     // pg_stat_database.stats_reset
  std::int64_t tablesCounted = 0;  // user tables a VACUUM, ANALYZE or CREATE INDEX has counted
  bool anyMaintained = false;      // the counters know a VACUUM or ANALYZE of one of them
};

// Detected when tables were counted and the counters know no VACUUM or
// ANALYZE of any of them: what a reset leaves (a database restored and
// never analysed looks the same, and needs the same ANALYZE).
bool CountersReset(const CountersState& s);

// The diagnosis' words for it, in Portuguese; empty when not detected.
// `measurable`: the database has pgstattuple, for the exact measurement.
std::string CountersResetMessage(const CountersState& s, bool measurable);

}  // namespace limpera::db
