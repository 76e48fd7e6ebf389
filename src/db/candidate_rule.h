#pragma once
// Which tables a selection offers for maintenance besides those above the
// dead-tuple threshold: a table whose rewrite would give back a good share
// of its size. A plain VACUUM (autovacuum's, all day long) leaves the room
// of the rows it removes inside the table, where the counters see no dead
// tuple at all; only VACUUM FULL gives it back.
#include <cstdint>

#include "db/estimate_confidence.h"
#include "db/table_info.h"

namespace limpera::db {

// A table is a candidate by its free space when a rewrite is estimated to
// free at least this much…
inline constexpr std::int64_t kFreeSpaceMinBytes = 1 << 20;
// …and at least this share of its total size, or the user's threshold
// when that is higher.
inline constexpr double kFreeSpaceMinShare = 0.20;

// The rule, pure: `threshold` the user's dead-tuple threshold as a
// fraction. An estimate of unknown confidence never qualifies.
bool PassesFreeSpaceRule(std::int64_t recoverableBytes, std::int64_t sizeBytes, double threshold, Confidence confidence);

// "fragmentos", "espaço livre"; empty for None.
const char* CandidateReasonText(CandidateReason reason);

// What a quick run (VACUUM without FULL) cannot do for the tables that
// are candidates by their free space alone.
inline constexpr const char* kQuickSkipsFreeSpace =
    "O modo rápido (VACUUM sem FULL) não devolve o espaço livre dentro das tabelas: as tabelas marcadas "
    "\"espaço livre\" só encolhem com VACUUM FULL.";

}  // namespace limpera::db
