#pragma once
// Whether a newer release exists, asked of the endpoint at most once every
// 12 hours unless forced.
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings_store.h"
#include "update/endpoint.h"

namespace limpera::update {

// A fresh check is remembered for this long.
inline constexpr std::chrono::seconds kCheckMemory{12 * 60 * 60};

struct CheckContext {
  Endpoint endpoint{};
  // Where update_checked_at / update_available / update_version are kept.
  const settings::SettingsStore& store;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The reply of GET /api/update/status for the running version. Unforced,
// a check remembered less than 12 hours ago (and not in the future) is
// answered from the preferences without a request: {"ok", "cached": true,
// "available", "current_version", "latest_version"}. Otherwise the manifest
// is fetched: on success the memory is refreshed and the reply adds
// "notes_url" and "required" with "cached": false; on failure the reply is
// {"ok": false, "error"} and the preferences are left alone. Runs on the
// caller's thread, takes no lock (concurrent checks may both fetch).
nlohmann::json CheckStatus(std::string_view runningVersion, bool force, const CheckContext& ctx);

}  // namespace limpera::update
