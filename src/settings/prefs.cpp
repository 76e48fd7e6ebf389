#include "settings/prefs.h"

#include <nlohmann/json.hpp>

#include "settings/json_fields.h"

namespace limpera::settings {

std::string EncodePrefs(const Prefs& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.UpdateCheckedAt.empty()) j["update_checked_at"] = p.UpdateCheckedAt;
  if (p.UpdateAvailable) j["update_available"] = true;
  if (!p.UpdateVersion.empty()) j["update_version"] = p.UpdateVersion;
  if (!p.PendingUpdatePath.empty()) j["pending_update_path"] = p.PendingUpdatePath;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Prefs, std::string> DecodePrefs(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  Prefs p;
  for (auto r : {ReadField(*obj, "update_checked_at", p.UpdateCheckedAt),
                 ReadField(*obj, "update_available", p.UpdateAvailable),
                 ReadField(*obj, "update_version", p.UpdateVersion),
                 ReadField(*obj, "pending_update_path", p.PendingUpdatePath)}) {
    if (!r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace limpera::settings
