#pragma once
// The manual page limpera(1), written from the program's own option table.
#include <span>
#include <string>
#include <string_view>

#include "app/options.h"

namespace limpera::app {

// The whole page in troff (man macros): name, synopsis, the run modes, one
// entry per option with its help text and default, files. Text from the
// table is escaped, so no help text can inject a troff request.
std::string ManPage(std::span<const OptionHelp> options, std::string_view version);

}  // namespace limpera::app
