#pragma once
// Blanks around user-typed texts (host, login, database name), and the
// ASCII case folding that header values and host names compare under.
#include <string>
#include <string_view>

namespace limpera::fmtutil {

// `s` without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
std::string TrimSpace(std::string_view s);

// `s` with ASCII capitals lowered; other bytes (UTF-8 included) unchanged.
std::string AsciiLower(std::string_view s);

}  // namespace limpera::fmtutil
