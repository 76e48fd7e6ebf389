#pragma once
// The front-end files compiled into the executable.
#include <string_view>

#include "http/response.h"

namespace limpera::server {

// The embedded file "frontend/" + name (one leading "/" removed), 200 with
// its content type and "Cache-Control: no-cache"; 404 {"error":
// "não encontrado"} when there is no such file. For "index.html" the token
// is written into the page, once, just before the app script tag.
http::Response sendFile(std::string_view name, std::string_view token);

// Content type by the lower-cased extension: the program's own table, then
// the system's /etc/mime.types, then "application/octet-stream".
std::string contentTypeFor(std::string_view name);

}  // namespace limpera::server
