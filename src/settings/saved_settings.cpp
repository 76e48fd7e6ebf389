#include "settings/saved_settings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "settings/json_fields.h"

namespace limpera::settings {

std::expected<std::string, std::string> EncodeSavedSettings(const SavedSettings& s) {
  if (!std::isfinite(s.Threshold)) return std::unexpected(std::string("threshold não é um número finito"));
  nlohmann::ordered_json j;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["user"] = s.User;
  j["password"] = s.Password;
  j["dbname"] = s.Dbname;
  j["threshold"] = s.Threshold;
  j["min_dead"] = s.MinDead;
  j["no_full"] = s.NoFull;
  j["reindex"] = s.Reindex;
  j["max_cycles"] = s.MaxCycles;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SavedSettings, std::string> DecodeSavedSettings(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  SavedSettings s;
  for (auto r : {ReadField(*obj, "host", s.Host), ReadField(*obj, "port", s.Port), ReadField(*obj, "user", s.User),
                 ReadField(*obj, "password", s.Password), ReadField(*obj, "dbname", s.Dbname),
                 ReadField(*obj, "threshold", s.Threshold), ReadField(*obj, "min_dead", s.MinDead),
                 ReadField(*obj, "no_full", s.NoFull), ReadField(*obj, "reindex", s.Reindex),
                 ReadField(*obj, "max_cycles", s.MaxCycles)}) {
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

}  // namespace limpera::settings
