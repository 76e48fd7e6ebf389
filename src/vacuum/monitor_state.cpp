#include "vacuum/monitor_state.h"

namespace limpera::vacuum {

std::map<std::int32_t, db::ActivityInfo> MonitorState::SnapshotActivity() const {
  std::lock_guard lock(mu_);
  return blockersSeen_;
}

std::vector<std::int32_t> MonitorState::CopyPIDs() const {
  std::lock_guard lock(mu_);
  return terminatedPIDs_;
}

std::vector<std::int32_t> MonitorState::CopyCancelled() const {
  std::lock_guard lock(mu_);
  return cancelledPIDs_;
}

std::map<std::int32_t, std::string> MonitorState::CopySkipped() const {
  std::lock_guard lock(mu_);
  return skippedPIDs_;
}

std::vector<SessionRecord> MonitorState::CopySessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool MonitorState::GaveUp() const {
  std::lock_guard lock(mu_);
  return gaveUp_;
}

std::vector<SessionRecord> MonitorState::BlockedBy() const {
  std::lock_guard lock(mu_);
  return blockedBy_;
}

MonitorState::Polls MonitorState::PollsSoFar() const {
  std::lock_guard lock(mu_);
  return Polls{polls_, lastPollClear_, terminatedPIDs_.size()};
}

std::optional<MonitorState::Clock::time_point> MonitorState::FirstBlockedAt() const {
  std::lock_guard lock(mu_);
  return firstBlockedAt_;
}

}  // namespace limpera::vacuum
