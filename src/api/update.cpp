#include "api/update.h"

#include "settings/settings_store.h"
#include "update/apply.h"
#include "update/check_status.h"
#include "version/version.h"

namespace limpera::api {

nlohmann::json ApiUpdateStatus(session::AppState& state, const RouteContext& ctx) {
  // Forced only by exactly "1": "0", "true" and the like are not.
  const bool force = ctx.Query("force") == "1";
  return update::CheckStatus(kVersion, force, {.endpoint = update::ConfiguredEndpoint(), .store = state.Settings()});
}

nlohmann::json ApiUpdateApply(session::AppState& state, const RouteContext&) {
  return update::Apply(update::ThisProcessApplyContext(state.Settings()));
}

}  // namespace limpera::api
