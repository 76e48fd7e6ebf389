#pragma once
// The session's handle on the maintenance run in progress, and the run's
// parameters.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sync/once_signal.h"

namespace limpera::server {

// A run's parameters, fixed for the whole run.
struct MaintenanceOptions {
  double Threshold = 1.0;      // dead-tuple share in percent (1.0 = 1 %)
  std::int64_t MinDead = 100;  // dead tuples that make a table a candidate
  bool UseFull = true;         // VACUUM FULL ANALYZE with fallback; false: VACUUM ANALYZE only
  bool Reindex = true;         // run the index optimization phase after the cycles
  int MaxCycles = 10;          // no lower bound: 0 or less runs no cycle
  std::string TargetTable;     // empty: every candidate; else a single-table run
};

// Present in the session from a successful start request until the run
// ends; shared between the run's task and the endpoints.
class RunHandle {
 public:
  // Closes the cancel signal; later calls do nothing. Any thread.
  void Cancel() { cancel_.Close(); }
  // Never waits.
  bool IsCancelled() const { return cancel_.Closed(); }

  // Backend PID of the work connection while a table's vacuum step or a
  // rebuild is in progress; 0 otherwise.
  void SetPID(std::int32_t pid) {
    std::lock_guard lock(mu_);
    currentPID_ = pid;
  }
  std::int32_t GetPID() const {
    std::lock_guard lock(mu_);
    return currentPID_;
  }

 private:
  sync::OnceSignal cancel_;
  mutable std::mutex mu_;
  std::int32_t currentPID_ = 0;  // guarded by mu_
};

inline std::shared_ptr<RunHandle> newRunHandle() { return std::make_shared<RunHandle>(); }

}  // namespace limpera::server
