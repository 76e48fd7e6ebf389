#include "vacuum/vacuum_result.h"

namespace limpera::vacuum {

std::string_view OutcomeText(VacuumOutcome o) {
  switch (o) {
    case VacuumOutcome::Success:
      return "SUCCESS";
    case VacuumOutcome::Cancelled:
      return "CANCELLED";
    case VacuumOutcome::Skipped:
      return "SKIPPED";
    case VacuumOutcome::Blocked:
      return "BLOCKED";
    case VacuumOutcome::Error:
      break;
  }
  return "ERROR";
}

std::optional<std::int64_t> MeasuredSaving(const VacuumResult& r) {
  if (r.outcome != VacuumOutcome::Success) return 0;
  if (!r.sizeBefore || !r.sizeAfter) return std::nullopt;
  return *r.sizeAfter < *r.sizeBefore ? *r.sizeBefore - *r.sizeAfter : 0;
}

std::int64_t SizeSaved(const VacuumResult& r) { return MeasuredSaving(r).value_or(0); }

std::optional<std::int64_t> MeasuredDeadEliminated(const VacuumResult& r) {
  if (r.outcome != VacuumOutcome::Success) return 0;
  if (!r.deadAfter) return std::nullopt;
  return *r.deadAfter < r.deadBefore ? r.deadBefore - *r.deadAfter : 0;
}

std::int64_t DeadEliminated(const VacuumResult& r) {
  return r.deadAfter && *r.deadAfter < r.deadBefore ? r.deadBefore - *r.deadAfter : 0;
}

}  // namespace limpera::vacuum
