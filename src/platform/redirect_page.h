#pragma once
// The small page OpenURLPrivately hands the browser in place of an address
// that carries a secret: it forwards the browser to that address.
#include <string>
#include <string_view>

namespace limpera::platform {

// A complete HTML page that replaces itself with `url` (a meta refresh and a
// script, the address escaped for each).
std::string RedirectPage(std::string_view url);

}  // namespace limpera::platform
