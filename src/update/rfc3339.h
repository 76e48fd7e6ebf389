#pragma once
// Reading the time stamps this program writes (fmtutil::ISODate).
#include <chrono>
#include <optional>
#include <string_view>

namespace limpera::update {

// "2026-03-07T14:05:09-03:00", with optional fractional seconds and "Z" for
// UTC. Nothing for any other form or an impossible date or time.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace limpera::update
