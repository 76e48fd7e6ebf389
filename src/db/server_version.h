#pragma once
// Which PostgreSQL servers limpera works with. A statement whose form
// differs between versions takes it from the connection's
// pg::Conn::ServerVersionNum(); the oldest server is refused at connect, so
// no statement ever meets one older.
#include <string>

#include "db/pg_error.h"

namespace limpera::db {

// PostgreSQL 12: the oldest server every statement of limpera works on.
inline constexpr int kOldestServerVersionNum = 120000;

// The first server_version_num of each major whose statements differ.
inline constexpr int kVersion13 = 130000;  // pg_stat_progress_analyze
inline constexpr int kVersion14 = 140000;  // pg_stat_user_tables lists partitioned tables
inline constexpr int kVersion17 = 170000;  // pg_stat_progress_vacuum counts the indexes vacuumed

// "11.22" for 110022, "9.6" for 90624 (before 10 the second figure is part
// of the major).
std::string ServerVersionText(int versionNum);

constexpr bool IsSupportedServer(int versionNum) { return versionNum >= kOldestServerVersionNum; }

// The refusal of a server older than kOldestServerVersionNum, in the
// user's words (kind Unsupported).
pg::Error UnsupportedServer(int versionNum);

}  // namespace limpera::db
