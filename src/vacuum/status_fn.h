#pragma once
#include <functional>
#include <string>

namespace limpera::vacuum {

// Receives the status texts of a statement ("Otimizando...", the monitor's
// waiting text wrapped in "[yellow]" … "[/yellow]", …). Called from the
// statement's thread and from its monitor's thread, twice a second while a
// monitor runs: it must be cheap and must not throw (a throw is swallowed).
using StatusFn = std::function<void(const std::string&)>;

}  // namespace limpera::vacuum
