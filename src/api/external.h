#pragma once
// POST /api/external/open: open an http(s) address in the default browser.
#include <optional>
#include <string>
#include <string_view>

#include "api/routes.h"

namespace limpera::api {

// Body {"url": text}. Only http and https are opened:
// {"ok": true} / {"ok": false}, or {"ok": false, "error": "URL externa
// inválida."} for anything else.
nlohmann::json ApiExternalOpen(session::AppState& state, const RouteContext& ctx);

// The address trimmed of blanks when it is an absolute http or https URL
// with a host (scheme in any case); nothing otherwise.
std::optional<std::string> ExternalURL(std::string_view raw);

}  // namespace limpera::api
