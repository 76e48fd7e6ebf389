#pragma once
// Status texts of the engine may carry style tags ("[yellow]" … "[/yellow]");
// the page shows plain text.
#include <string>
#include <string_view>

namespace limpera::run {

// `text` with every match of \[/?[a-z0-9_ #]+\] removed (case-sensitive);
// everything else, words and figures included, is kept. Linear time.
std::string StripRich(std::string_view text);

}  // namespace limpera::run
