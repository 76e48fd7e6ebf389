#pragma once
// The front-end files compiled into the executable.
#include <string>
#include <string_view>

#include "http/response.h"

namespace limpera::server {

// The embedded file "frontend/" + name (one leading "/" removed), 200 with
// its content type and "Cache-Control: no-cache"; 404 {"error":
// "não encontrado"} when there is no such file. For "index.html" the token
// is written into the page, once, just before the app script tag, as the
// inline script TokenScript(token), and the reply carries the page policy
// (security_headers.h) that admits exactly that script. Whether the
// requester may see the token is the caller's decision.
http::Response sendFile(std::string_view name, std::string_view token);

// The text of the inline script that hands the page its token.
std::string TokenScript(std::string_view token);

// Content type by the lower-cased extension: the program's own table, then
// the system's table (platform::SystemMimeTypes), then "application/octet-stream".
std::string contentTypeFor(std::string_view name);

}  // namespace limpera::server
