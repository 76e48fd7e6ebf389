#include "vacuum/vacuum_result.h"

namespace limpera::vacuum {

std::string_view OutcomeText(VacuumOutcome o) {
  switch (o) {
    case VacuumOutcome::Success:
      return "SUCCESS";
    case VacuumOutcome::Cancelled:
      return "CANCELLED";
    case VacuumOutcome::Error:
      break;
  }
  return "ERROR";
}

std::int64_t SizeSaved(const VacuumResult& r) {
  if (r.Outcome != VacuumOutcome::Success || r.SizeAfter >= r.SizeBefore) return 0;
  return r.SizeBefore - r.SizeAfter;
}

std::int64_t DeadEliminated(const VacuumResult& r) { return r.DeadAfter < r.DeadBefore ? r.DeadBefore - r.DeadAfter : 0; }

}  // namespace limpera::vacuum
