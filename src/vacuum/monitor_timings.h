#pragma once
// The fixed timings of the blocker monitor. Production always uses the
// defaults; tests shrink them to keep the suite fast.
#include <chrono>
#include <cstdint>

namespace limpera::vacuum {

struct MonitorTimings {
  std::chrono::milliseconds pollInterval{500};    // between two polls; the first one period after start
  std::chrono::milliseconds escalateAfter{3000};  // blocking time after which a cancelled blocker is terminated
  std::chrono::milliseconds cancelTimeout{10000}; // blocking time after which a self-cancelling monitor cancels its statement
  std::chrono::milliseconds stopWait{2000};       // how long Stop waits for the monitor to end
  std::int64_t idleInTransactionLimitS = 30;      // an idle transaction older than this counts as abandoned
};

}  // namespace limpera::vacuum
