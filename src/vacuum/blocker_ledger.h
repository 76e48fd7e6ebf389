#pragma once
// What the monitors of one run already did about the blockers of each
// table, so that the table's later statements (a fallback, a retry at the
// end of the cycle, the next cycle's visit) carry on from there instead of
// starting over: a session spared for one reason is logged, recorded and
// announced once per table and reason — not on every poll, not again for
// each attempt — and a session already sent a cancel request goes on to
// termination. Shared between a runner and the monitors it starts;
// thread-safe.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace limpera::vacuum {

class BlockerLedger {
 public:
  // True the first time this spare (who, and for which reason) is reported
  // for the table.
  bool FirstReport(std::string_view table, std::string_view key);
  void NoteCancelled(std::string_view table, std::int32_t pid);
  bool WasCancelled(std::string_view table, std::int32_t pid) const;

 private:
  static std::string entry(std::string_view table, std::string_view what);
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> reported_;
  std::set<std::string, std::less<>> cancelled_;
};

}  // namespace limpera::vacuum
