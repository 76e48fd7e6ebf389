#pragma once
// The connection the user chose to save, with its password and run options.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace limpera::settings {

struct SavedSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  double threshold = 0;
  std::int64_t minDead = 0;
  bool noFull = false;
  bool reindex = false;
  int maxCycles = 0;

  bool operator==(const SavedSettings&) const = default;
};

// Compact JSON, keys in the record's order: host, port, user, password,
// dbname, threshold, min_dead, no_full, reindex, max_cycles (none omitted).
// Fails only when Threshold is not a finite number.
std::expected<std::string, std::string> EncodeSavedSettings(const SavedSettings& s);

// Keys the record lacks are ignored; missing or null keys stay empty/zero;
// a key of the wrong kind or text that is not a JSON object is an error.
std::expected<SavedSettings, std::string> DecodeSavedSettings(std::string_view json);

}  // namespace limpera::settings
