/*
 * Answers with the version constant, reading neither session nor request.
 */
#include "api/meta.h"

#include "version/version.h"

namespace limpera::api {

nlohmann::json ApiMeta(session::AppState&, const RouteContext&) { return {{"version", kVersion}}; }

}  // namespace limpera::api
