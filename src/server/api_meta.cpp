/*
 * Answers with the version constant, using neither state nor request.
 */
#include "server/api_meta.h"

#include "version/version.h"

namespace limpera::server {

nlohmann::json apiMeta(AppState&, const RouteContext&) { return {{"version", kVersion}}; }

}  // namespace limpera::server
