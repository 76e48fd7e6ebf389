#include "platform/local_time.h"

namespace limpera::platform {

std::optional<LocalTime> ToLocalTime(std::time_t when) {
  LocalTime out;
  // localtime_r, unlike localtime, shares no buffer between threads.
  if (::localtime_r(&when, &out.fields) == nullptr) return std::nullopt;
  out.utcOffset = std::chrono::seconds(out.fields.tm_gmtoff);
  return out;
}

}  // namespace limpera::platform
