#pragma once
// Which Host header values the front door accepts.
#include <string_view>

namespace limpera::api {

// Host name under which the native window's shell serves the page to its
// web view ("limpera://limpera.invalid/"). The .invalid top-level name can
// never resolve, so no web page can reach the loopback server under this
// name by pointing its own domain at 127.0.0.1.
inline constexpr std::string_view kShellContentHost = "limpera.invalid";

// True for "127.0.0.1", "localhost", "::1" (any case, with or without a
// port; IPv6 bare, or in brackets with or without a port) and
// kShellContentHost. A port is one to five digits; anything else after the
// host ("127.0.0.1:80@x", "localhost:x", "[::1]x") refuses the header.
bool AllowedHost(std::string_view hostHeader);

}  // namespace limpera::api
