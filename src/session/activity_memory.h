#pragma once
// The recent-danger memory of the activity panel: the last measurements of
// one database, from which the most recent dangerous moment of the last six
// minutes is derived. The level can drop back to calm a moment after a long
// transaction commits; the panel must still remind the user of it.
//
// Pure data and functions; AppState keeps the history under its lock
// (AppState::RecordActivity / RecentDanger).
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace limpera::session {

using ActClock = std::chrono::system_clock;

// One measurement remembered.
struct ActSample {
  ActClock::time_point at;
  std::string dbname;
  std::string level;    // "safe", "attention", "warning" or "unknown"
  int idleInTx = 0;
  int longestXact = 0;  // seconds
  int blocked = 0;
};

// The danger look-back: when the newest dangerous sample was recorded, and
// the longest transaction seen by any sample of the window.
struct ActRecent {
  ActClock::time_point when;
  int maxXact = 0;
};

// Level "warning", 5 or more sessions idle in transaction, a transaction of
// 120 s or more, or any blocked session.
bool IsDangerous(const ActSample& s);

// Limits of the history.
inline constexpr std::chrono::seconds kActHistMaxAge{600};
inline constexpr std::chrono::seconds kActDangerWindow{360};
inline constexpr std::size_t kActHistMaxSamples = 120;

// The history of one database, oldest sample first.
struct ActivityHistory {
  std::deque<ActSample> actHist;
  std::string actHistDB;

  // Appends `s` (stamped s.at, taken as now). A sample of another database
  // than actHistDB empties the history first. Then drops samples older than
  // 10 minutes and keeps at most the newest 120.
  void Record(ActSample s);

  // Nothing when `dbname` is not the history's database, the history is
  // empty, the newest sample is itself dangerous, or no sample of the last
  // 6 minutes before `now` is dangerous.
  std::optional<ActRecent> Recent(std::string_view dbname, ActClock::time_point now) const;
};

}  // namespace limpera::session
