#pragma once
// The fixed timings of the blocker monitor and of the vacuum step's lock
// attempts. Production always uses the defaults; tests shrink them to keep
// the suite fast.
#include <chrono>
#include <cstdint>

namespace limpera::vacuum {

// How long one attempt of a vacuum statement waits for its table lock. While
// it waits, every later lock request on the table queues behind it (readers'
// included, under VACUUM FULL): this bounds what the applications feel to
// one short wait per attempt.
inline constexpr std::chrono::milliseconds kStatementLockTimeout{200};

struct MonitorTimings {
  std::chrono::milliseconds pollInterval{500};    // between two polls; the first one period after start
  std::chrono::milliseconds escalateAfter{3000};  // blocking time after which a cancelled blocker is terminated
  std::chrono::milliseconds cancelTimeout{10000}; // blocking time after which the vacuum step gives up its table
  std::chrono::milliseconds stopWait{2000};       // how long Stop waits for the monitor to end
  std::int64_t idleInTransactionLimitS = 30;      // an idle transaction older than this counts as abandoned
  std::chrono::milliseconds lockTimeout = kStatementLockTimeout;  // one attempt's wait for its lock
  std::chrono::milliseconds firstRetryAfter{100};  // pause after the first attempt that found its lock taken
  std::chrono::milliseconds longestRetryPause{1000};  // the pause doubles up to this
};

}  // namespace limpera::vacuum
