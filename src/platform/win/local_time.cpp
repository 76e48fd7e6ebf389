#include "platform/local_time.h"

#include <time.h>

namespace limpera::platform {

std::optional<LocalTime> ToLocalTime(std::time_t when) {
  LocalTime out;
  if (::localtime_s(&out.fields, &when) != 0) return std::nullopt;
  // The local fields read back as if they were UTC give local minus UTC.
  std::tm asUtc = out.fields;
  const std::time_t shifted = ::_mkgmtime(&asUtc);
  if (shifted == static_cast<std::time_t>(-1)) return std::nullopt;
  out.utcOffset = std::chrono::seconds(shifted - when);
  return out;
}

}  // namespace limpera::platform
