#pragma once
// The front-end files compiled into the executable.
#include <string>
#include <string_view>

#include "http/response.h"

namespace limpera::api {

// The page, "frontend/index.html", 200 with "Cache-Control: no-cache". The
// token is written into it, once, just before the first module script tag,
// as the inline script TokenScript(token), so it is set before any module
// runs; the reply carries the page policy (security_headers.h) that admits
// exactly that script. Whether the requester may see the token is the
// caller's decision.
http::Response SendPage(std::string_view token);

// One of the page's other embedded files by its address path: "/js/main.js"
// is "frontend/js/main.js". 200 with the content type of its extension and
// "Cache-Control: no-cache"; 404 {"error": "não encontrado"} for any path
// that is not exactly one of the embedded files, and for the page itself
// (it holds the token and is served only by SendPage).
http::Response SendAsset(std::string_view path);

// The text of the inline script that hands the page its token.
std::string TokenScript(std::string_view token);

// Content type by the lower-cased extension: the program's own table, then
// the system's table (platform::SystemMimeTypes), then "application/octet-stream".
std::string ContentTypeFor(std::string_view name);

}  // namespace limpera::api
