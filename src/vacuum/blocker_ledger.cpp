#include "vacuum/blocker_ledger.h"

namespace limpera::vacuum {

std::string BlockerLedger::entry(std::string_view table, std::string_view what) {
  // The table's length first: no table and key can spell another pair.
  std::string e = std::to_string(table.size());
  e += ':';
  e += table;
  e += what;
  return e;
}

bool BlockerLedger::FirstReport(std::string_view table, std::string_view key) {
  auto e = entry(table, key);
  std::lock_guard lock(mu_);
  return reported_.insert(std::move(e)).second;
}

void BlockerLedger::NoteCancelled(std::string_view table, std::int32_t pid) {
  auto e = entry(table, std::to_string(pid));
  std::lock_guard lock(mu_);
  cancelled_.insert(std::move(e));
}

bool BlockerLedger::WasCancelled(std::string_view table, std::int32_t pid) const {
  const auto e = entry(table, std::to_string(pid));
  std::lock_guard lock(mu_);
  return cancelled_.contains(e);
}

}  // namespace limpera::vacuum
