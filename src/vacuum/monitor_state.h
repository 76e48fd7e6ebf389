#pragma once
// What one blocker monitor saw and did during one statement. Shared between
// the monitor's thread (the writer) and the statement's caller (who copies
// it out after Stop); every field is behind the state's own lock, and the
// copies below take it. Hold it as std::shared_ptr<MonitorState>.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/backend_info.h"
#include "vacuum/session_record.h"

namespace limpera::vacuum {

class MonitorState {
 public:
  using Clock = std::chrono::steady_clock;

  // Copies, each taken under the lock.
  std::map<std::int32_t, db::ActivityInfo> SnapshotActivity() const;  // blockersSeen
  std::vector<std::int32_t> CopyPIDs() const;                        // terminatedPIDs, in order
  std::vector<std::int32_t> CopyCancelled() const;                   // cancelledPIDs, in order
  std::map<std::int32_t, std::string> CopySkipped() const;           // skippedPIDs with the latest reason
  // Every session spared, cancelled or terminated, in the order it
  // happened; a session spared on many polls appears once per reason.
  std::vector<SessionRecord> CopySessions() const;
  // The monitor gave up the statement's table: the blocking outlasted the
  // time limit. BlockedBy names who held it then (sessions and prepared
  // transactions, each as its latest record).
  bool GaveUp() const;
  std::vector<SessionRecord> BlockedBy() const;
  std::optional<Clock::time_point> FirstBlockedAt() const;
  // How many polls the monitor has made, and whether the latest one found
  // nothing in the way, read together.
  struct Polls {
    std::uint64_t count = 0;
    bool lastClear = false;
    std::size_t terminated = 0;  // sessions terminated so far
  };
  Polls PollsSoFar() const;

 private:
  friend class BlockerMonitor;
  friend struct MonitorLoop;

  mutable std::mutex mu_;
  std::optional<Clock::time_point> firstBlockedAt_;
  std::map<std::int32_t, db::ActivityInfo> blockersSeen_;
  std::vector<std::int32_t> terminatedPIDs_;
  std::vector<std::int32_t> cancelledPIDs_;
  std::map<std::int32_t, std::string> skippedPIDs_;
  std::vector<SessionRecord> sessions_;
  bool gaveUp_ = false;
  std::vector<SessionRecord> blockedBy_;
  std::uint64_t polls_ = 0;
  bool lastPollClear_ = false;
};

}  // namespace limpera::vacuum
