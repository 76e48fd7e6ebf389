#include "vacuum/vacuum_result.h"

namespace limpera::vacuum {

std::string_view OutcomeText(VacuumOutcome o) {
  switch (o) {
    case VacuumOutcome::Success:
      return "SUCCESS";
    case VacuumOutcome::Cancelled:
      return "CANCELLED";
    case VacuumOutcome::Blocked:
      return "BLOCKED";
    case VacuumOutcome::Error:
      break;
  }
  return "ERROR";
}

std::int64_t SizeSaved(const VacuumResult& r) {
  if (r.outcome != VacuumOutcome::Success || r.sizeAfter >= r.sizeBefore) return 0;
  return r.sizeBefore - r.sizeAfter;
}

std::int64_t DeadEliminated(const VacuumResult& r) { return r.deadAfter < r.deadBefore ? r.deadBefore - r.deadAfter : 0; }

}  // namespace limpera::vacuum
