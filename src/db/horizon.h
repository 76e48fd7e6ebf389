#pragma once
// What holds back the xmin horizon of a database: while a transaction, a
// replication slot, a prepared transaction or a standby's feedback keeps
// an old snapshot, the rows that died after it are "dead but not yet
// removable". VACUUM, VACUUM FULL and REINDEX CONCURRENTLY then run, take
// their time and remove nothing (VACUUM FULL copies such rows, REINDEX
// CONCURRENTLY waits for those transactions).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace limpera::db {

// A session's snapshot counts from this age on: younger ones are every
// running statement's and come and go.
inline constexpr std::chrono::seconds kHorizonMinAge{5};

enum class HolderKind {
  Session,   // a transaction of a session of this database
  Slot,      // a replication slot's xmin (or only its catalog_xmin)
  Prepared,  // a prepared transaction of this database
  Standby,   // a standby's feedback (hot_standby_feedback), without a slot
};

struct HorizonHolder {
  HolderKind kind = HolderKind::Session;
  std::optional<std::int32_t> pid{};       // session, standby's WAL sender
  std::string user{};                      // session, standby; the owner of a prepared transaction
  std::string application{};               // session, standby
  std::string client{};                    // session, standby: client address
  std::string state{};                     // session, standby: the server's word ("idle in transaction", "streaming")
  std::string name{};                      // slot name, prepared transaction's gid
  std::optional<std::int64_t> xminAge{};   // age of its xmin (of the prepared transaction's own ID)
  std::optional<std::int64_t> xidAge{};    // age of a session's transaction ID
  std::optional<std::int64_t> catalogXminAge{};  // slot
  std::optional<std::chrono::system_clock::time_point> since{};  // transaction start, time of PREPARE
  std::optional<bool> active{};            // slot: a connection streams from it
  bool catalogOnly = false;                // a slot that holds back only the system catalogue
  // Dead rows of the database's vacuumed tables that cannot be removed
  // while it holds: an estimate, by the rule horizon_sql.h gives; absent
  // when its start is not known.
  std::optional<std::int64_t> deadRowsHeld{};
};

struct Horizon {
  std::vector<HorizonHolder> holders{};  // oldest first
  // The login sees every session's transaction (superuser or
  // pg_read_all_stats); otherwise other users' sessions show no start.
  bool complete = true;
  std::int64_t deadRowsHeld = 0;         // the most any holder is estimated to keep
  // Dead rows of tables never vacuumed: whether a holder keeps them cannot be told.
  std::int64_t deadRowsUnknown = 0;
  std::optional<std::int64_t> xminAge{}; // the oldest holder's age
};

// "sessão", "slot de replicação", "transação preparada", "réplica".
const char* HolderKindText(HolderKind kind);
// "session", "slot", "prepared", "standby".
const char* HolderKindKey(HolderKind kind);

// The diagnosis' words: empty when nothing holds the horizon back.
std::string HorizonSummary(const Horizon& horizon);

}  // namespace limpera::db
