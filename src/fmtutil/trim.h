#pragma once
// Blanks around user-typed texts (host, login, database name).
#include <string>
#include <string_view>

namespace limpera::fmtutil {

// `s` without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
std::string TrimSpace(std::string_view s);

}  // namespace limpera::fmtutil
