#include "app/run_status.h"

#include <string>

namespace limpera::app {
namespace {

using nlohmann::json;

std::string textAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool nonEmptyArray(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() && !it->empty();
}

bool anyLeftUndone(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return false;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    const std::string outcome = textAt(r, "outcome");
    if (outcome == "BLOCKED" || outcome == "SKIPPED") return true;
  }
  return false;
}

}  // namespace

int RunExitStatus(const json& report) {
  if (!report.is_object()) return kStatusFailed;
  if (textAt(report, "outcome") == "failed") return kStatusFailed;
  const bool blockedStop = textAt(report, "cancel_reason") == "blocked";
  if (textAt(report, "outcome") == "cancelled" && !blockedStop) return kStatusFailed;
  if (blockedStop || nonEmptyArray(report, "blocked_tables") || nonEmptyArray(report, "skipped_tables") ||
      anyLeftUndone(report, "results") || anyLeftUndone(report, "index_optimizations"))
    return kStatusIncomplete;
  return kStatusDone;
}

}  // namespace limpera::app
