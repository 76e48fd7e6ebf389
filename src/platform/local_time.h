#pragma once
// The wall clock as the user's time zone shows it.
#include <chrono>
#include <ctime>
#include <optional>

namespace limpera::platform {

struct LocalTime {
  std::tm fields{};                  // year, month, day, hour … in the local zone
  std::chrono::seconds utcOffset{};  // local minus UTC at that moment (summer time included)
};

// `when` in the local time zone; nothing when the system cannot convert it
// (a time far outside the zone tables' range).
std::optional<LocalTime> ToLocalTime(std::time_t when);

}  // namespace limpera::platform
