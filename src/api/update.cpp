#include "api/update.h"

#include "settings/settings_store.h"
#include "update/apply.h"
#include "update/check_status.h"
#include "version/version.h"

namespace limpera::api {

nlohmann::json ApiUpdateStatus(session::AppState&, const RouteContext& ctx) {
  const auto store = settings::SettingsStore::ForUser();
  // Forced only by exactly "1": "0", "true" and the like are not.
  const bool force = ctx.Query("force") == "1";
  return update::CheckStatus(kVersion, force, {.endpoint = update::ConfiguredEndpoint(), .store = store});
}

nlohmann::json ApiUpdateApply(session::AppState&, const RouteContext&) {
  const auto store = settings::SettingsStore::ForUser();
  return update::Apply(update::ThisProcessApplyContext(store));
}

}  // namespace limpera::api
