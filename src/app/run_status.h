#pragma once
// The exit status of `limpera run`, read from what the run left behind.
#include <nlohmann/json.hpp>

namespace limpera::app {

inline constexpr int kStatusDone = 0;       // the run completed
inline constexpr int kStatusFailed = 1;     // it failed or was cancelled
inline constexpr int kStatusUsage = 2;      // the command line was wrong
inline constexpr int kStatusIncomplete = 3; // some tables were blocked or skipped

// From the run's report (a JSON object; null when the run stored none, as
// a run that failed at the start does): kStatusFailed when it is null, its
// "outcome" is "failed", or it was cancelled for any reason but a blocked
// table; kStatusIncomplete when a table was blocked or skipped — a result or
// index optimization whose "outcome" is "BLOCKED" or "SKIPPED", a non-empty
// "blocked_tables" or "skipped_tables", or "cancel_reason" "blocked";
// otherwise kStatusDone.
int RunExitStatus(const nlohmann::json& report);

}  // namespace limpera::app
