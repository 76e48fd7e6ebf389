/*
 * Keeps the last error text per target under a mutex; the same text again returns false until it
 * changes or Reached erases the entry.
 */
#include "db/failure_memory.h"

namespace limpera::db {

bool FailureMemory::Failed(std::string_view target, std::string_view error) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(target); it != last_.end()) {
    if (it->second == error) return false;
    it->second = std::string(error);
    return true;
  }
  if (last_.size() >= kMaxTargets) last_.clear();
  last_.emplace(std::string(target), std::string(error));
  return true;
}

void FailureMemory::Reached(std::string_view target) {
  std::lock_guard lock(mu_);
  if (auto it = last_.find(target); it != last_.end()) last_.erase(it);
}

FailureMemory& ConnectFailures() {
  // Built on the first call, which C++ makes thread-safe.
  static FailureMemory memory;
  return memory;
}

}  // namespace limpera::db
