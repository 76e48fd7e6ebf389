#pragma once
// Preferences kept by the update check between runs.
#include <expected>
#include <string>
#include <string_view>

namespace limpera::settings {

struct Prefs {
  std::string updateCheckedAt;
  bool updateAvailable = false;
  std::string updateVersion;
  std::string pendingUpdatePath;

  bool operator==(const Prefs&) const = default;
};

// Compact JSON, keys in the order update_checked_at, update_available,
// update_version, pending_update_path; a key whose value is empty text or
// false is left out (an empty record is "{}"). Never fails.
std::string EncodePrefs(const Prefs& p);

// As DecodeSavedSettings: unknown keys ignored, wrong kinds are an error.
std::expected<Prefs, std::string> DecodePrefs(std::string_view json);

}  // namespace limpera::settings
