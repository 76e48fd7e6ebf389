#pragma once
// Remembers, per target, the last way connecting to it failed, so that a
// failure repeated every poll (the page asks for activity every 2 s while the
// server is down) is written to the log once, and again only when it changes
// or after the target was reached in between.
//
// Thread-safe; one process-wide instance serves every DatabaseManager.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace limpera::db {

class FailureMemory {
 public:
  // Records the failure; true when it is news (first failure for the target,
  // or another text than the one before).
  bool Failed(std::string_view target, std::string_view error);
  // The target was reached: its next failure is news again.
  void Reached(std::string_view target);

  // Targets remembered at most; past that the oldest memories are dropped
  // (forgetting costs at most one repeated log line).
  static constexpr std::size_t kMaxTargets = 64;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;  // guarded by mu_
};

// The instance Connect uses.
FailureMemory& ConnectFailures();

}  // namespace limpera::db
