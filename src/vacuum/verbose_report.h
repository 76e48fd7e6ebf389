#pragma once
// What a VACUUM (VERBOSE …) statement's INFO report says that the run keeps:
// the rows it found dead but could not remove yet, because a transaction,
// a replication slot, a prepared transaction or a standby still holds the
// cleanup horizon back.
#include <cstdint>
#include <optional>
#include <span>

#include "db/pg_notice.h"

namespace limpera::vacuum {

// The dead rows not yet removable over every relation the statement's INFO
// notices report on (the table and its TOAST table), in the server's
// English wordings of PostgreSQL 12 to 19: "N are dead but not yet
// removable" (15 on, plain VACUUM) and "N dead row versions cannot be
// removed yet" (plain VACUUM before 15, VACUUM FULL in all). Absent when no
// notice carried either, as with a server that reports in another language.
std::optional<std::int64_t> DeadNotRemovable(std::span<const db::pg::Notice> notices);

}  // namespace limpera::vacuum
