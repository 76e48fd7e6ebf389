#pragma once
// The fixed timings of a maintenance run. Production always uses the
// defaults; tests shrink them to keep the suite fast.
#include <chrono>

#include "vacuum/monitor_timings.h"

namespace limpera::run {

struct RunTimings {
  std::chrono::milliseconds cyclePause{2000};  // between two cycles
  vacuum::MonitorTimings monitor;              // every blocker monitor of the run
  // How long the clean-up after an interrupted rebuild keeps trying to
  // re-open a connection lost with it (the server may be restarting).
  std::chrono::milliseconds reconnectWindow{15000};
  // How long the monitor connection may hear nothing from the server
  // while one of its statements waits before the server is taken for
  // unreachable (then a cancel is tried first: see pg::SessionWatch).
  // Its statements are all short; the work connection's may not be.
  std::chrono::milliseconds serverSilence{30000};
};

}  // namespace limpera::run
