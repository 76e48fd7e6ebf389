/*
 * Writes the preferences as compact JSON without their default values, and reads them back into a
 * default record, so an omitted key returns as its default.
 */
#include "settings/prefs.h"

#include <nlohmann/json.hpp>

#include "fmtutil/json_read.h"
#include "settings/json_fields.h"

namespace limpera::settings {

std::string EncodePrefs(const Prefs& p) {
  // Made an object at once: with no key set, a plain value would dump as "null", not "{}".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.updateCheckedAt.empty()) j["update_checked_at"] = p.updateCheckedAt;
  if (p.updateAvailable) j["update_available"] = true;
  if (!p.updateVersion.empty()) j["update_version"] = p.updateVersion;
  if (!p.pendingUpdatePath.empty()) j["pending_update_path"] = p.pendingUpdatePath;
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Prefs, std::string> DecodePrefs(std::string_view text) {
  auto obj = fmtutil::ParseJSONObject(text);
  if (!obj) return std::unexpected(obj.error());
  Prefs p;
  for (auto r : {ReadField(*obj, "update_checked_at", p.updateCheckedAt),
                 ReadField(*obj, "update_available", p.updateAvailable),
                 ReadField(*obj, "update_version", p.updateVersion),
                 ReadField(*obj, "pending_update_path", p.pendingUpdatePath)}) {
    if (!r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace limpera::settings
