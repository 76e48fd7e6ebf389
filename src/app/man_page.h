#pragma once
// The manual page limpera(1), written from the program's own option table.
#include <span>
#include <string>
#include <string_view>

#include "app/options.h"

namespace limpera::app {

// The whole page in troff (man macros): name, synopsis, the run modes, one
// entry per option with its help text and default, the subcommands with
// theirs (from the parser's own tables), the environment, files, exit
// statuses and examples. `date` is the page's date ("2026-01-31"). Text
// from the tables is escaped, so no help text can inject a troff request.
std::string ManPage(std::span<const OptionHelp> options, std::string_view version, std::string_view date);

}  // namespace limpera::app
