#pragma once
// Blanks around user-typed texts (host, login, database name).
#include <string>
#include <string_view>

namespace limpera::server {

// `s` without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
std::string trimSpace(std::string_view s);

}  // namespace limpera::server
