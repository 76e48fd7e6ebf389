#pragma once
// What the browser is told about the replies: no type sniffing, no framing,
// no Referer (the page's address carries the access token), and for the
// page a script and style policy that admits only the program's own files.
#include <string_view>

#include "http/response.h"

namespace limpera::api {

// Adds "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY" and
// "Referrer-Policy: no-referrer" to any reply.
void AddSecurityHeaders(http::Response& res);

// The Content-Security-Policy of an HTML reply: scripts, styles and fetches
// from the page's own origin only, images also as data: addresses (the
// icon and the glyph masks are inline SVG), no frames, no plugins, no form
// posts. `inlineScript`, when not empty, is the exact text of the one
// inline script the page may run (admitted by its SHA-256).
std::string PagePolicy(std::string_view inlineScript);

}  // namespace limpera::api
