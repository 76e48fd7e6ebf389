#include "vacuum/monitor_state.h"

namespace limpera::vacuum {

std::map<std::int32_t, db::ActivityInfo> MonitorState::SnapshotActivity() const {
  std::lock_guard lock(mu);
  return blockersSeen;
}

std::vector<std::int32_t> MonitorState::CopyPIDs() const {
  std::lock_guard lock(mu);
  return terminatedPIDs;
}

std::vector<std::int32_t> MonitorState::CopyCancelled() const {
  std::lock_guard lock(mu);
  return cancelledPIDs;
}

std::map<std::int32_t, std::string> MonitorState::CopySkipped() const {
  std::lock_guard lock(mu);
  return skippedPIDs;
}

std::vector<SessionRecord> MonitorState::CopySessions() const {
  std::lock_guard lock(mu);
  return sessions;
}

bool MonitorState::DidCancel() const {
  std::lock_guard lock(mu);
  return didCancel;
}

std::optional<MonitorState::Clock::time_point> MonitorState::FirstBlockedAt() const {
  std::lock_guard lock(mu);
  return firstBlockedAt;
}

}  // namespace limpera::vacuum
