/*
 * Converts the saved connection to and from compact JSON. Encoding writes every field in a fixed
 * order; decoding fills a default record, so a missing key keeps its empty, zero or false value.
 */
#include "settings/saved_settings.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "fmtutil/json_read.h"
#include "settings/json_fields.h"

namespace limpera::settings {

std::expected<std::string, std::string> EncodeSavedSettings(const SavedSettings& s) {
  // JSON has no NaN or infinity: dump would write null, which decoding takes as absent and leaves
  // at 0.
  if (!std::isfinite(s.threshold)) return std::unexpected(std::string("threshold não é um número finito"));
  nlohmann::ordered_json j;
  j["host"] = s.host;
  j["port"] = s.port;
  j["user"] = s.user;
  j["password"] = s.password;
  j["dbname"] = s.dbname;
  j["threshold"] = s.threshold;
  j["min_dead"] = s.minDead;
  j["no_full"] = s.noFull;
  j["reindex"] = s.reindex;
  j["max_cycles"] = s.maxCycles;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SavedSettings, std::string> DecodeSavedSettings(std::string_view text) {
  auto obj = fmtutil::ParseJSONObject(text);
  if (!obj) return std::unexpected(obj.error());
  SavedSettings s;
  // The list runs every read, in order, before the loop looks at a result; with both port and user
  // wrong, the error names port.
  for (auto r : {ReadField(*obj, "host", s.host), ReadField(*obj, "port", s.port), ReadField(*obj, "user", s.user),
                 ReadField(*obj, "password", s.password), ReadField(*obj, "dbname", s.dbname),
                 ReadField(*obj, "threshold", s.threshold), ReadField(*obj, "min_dead", s.minDead),
                 ReadField(*obj, "no_full", s.noFull), ReadField(*obj, "reindex", s.reindex),
                 ReadField(*obj, "max_cycles", s.maxCycles)}) {
    if (!r) return std::unexpected(r.error());
  }
  return s;
}

}  // namespace limpera::settings
