/*
 * Answers whether a newer release exists, either from the remembered result in the preferences or
 * by fetching the manifest. Both paths compare versions against the running program and save the
 * outcome. Only a successful fetch moves the time stamp, so cached answers do not prolong the
 * memory.
 */
#include "update/check_status.h"

#include <spdlog/spdlog.h>

#include "fmtutil/fmtutil.h"
#include "update/manifest.h"
#include "update/rfc3339.h"
#include "update/version_compare.h"

namespace limpera::update {
namespace {

// An empty or unparsable time stamp counts as no memory and leads to a fetch. The limit is
// exclusive: a check made at 08:00 still answers at 19:59 but not at 20:00.
bool remembered(const settings::Prefs& prefs, std::chrono::system_clock::time_point now) {
  if (prefs.updateCheckedAt.empty()) return false;
  const auto at = ParseRFC3339(prefs.updateCheckedAt);
  // A time stamp in the future (a clock set back) counts as stale.
  return at && *at <= now && now - *at < kCheckMemory;
}

}  // namespace

nlohmann::json CheckStatus(std::string_view runningVersion, bool force, const CheckContext& ctx) {
  settings::Prefs prefs = ctx.store.LoadPrefs();
  if (!force && remembered(prefs, ctx.now)) {
    // Compared again: a program updated since then sees nothing newer.
    const bool available = VersionCmp(prefs.updateVersion, runningVersion) > 0;
    prefs.updateAvailable = available;
    ctx.store.SavePrefs(prefs);
    return {{"ok", true},
            {"cached", true},
            {"available", available},
            {"current_version", runningVersion},
            {"latest_version", prefs.updateVersion}};
  }

  auto manifest = FetchManifest(ctx.endpoint);
  // Returns before the preferences are touched, so a failure is not remembered and an earlier time
  // stamp keeps its age.
  if (!manifest) {
    spdlog::info("[update] falha ao consultar o manifest: {}", manifest.error());
    return {{"ok", false}, {"error", manifest.error()}};
  }
  const bool available = VersionCmp(manifest->version, runningVersion) > 0;
  prefs.updateCheckedAt = fmtutil::ISODate(ctx.now);
  prefs.updateAvailable = available;
  prefs.updateVersion = manifest->version;
  spdlog::info("Verificação de atualização: local={} remoto={} disponível={}", runningVersion, manifest->version,
               available);
  ctx.store.SavePrefs(prefs);
  return {{"ok", true},
          {"cached", false},
          {"available", available},
          {"current_version", runningVersion},
          {"latest_version", manifest->version},
          {"notes_url", manifest->notes_url},
          {"required", manifest->required}};
}

}  // namespace limpera::update
