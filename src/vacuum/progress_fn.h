#pragma once
#include <functional>
#include <optional>

#include "db/statement_progress.h"

namespace limpera::vacuum {

// Receives the progress of a watched statement: a row at each poll of its
// monitor that found one (from the monitor's thread), then one empty value
// from the statement's thread once the statement has returned and its
// monitor has stopped. Must be cheap and must not throw (a throw is
// swallowed).
using ProgressFn = std::function<void(const std::optional<db::ProgressRow>&)>;

// Calls fn (when set) with the statement's end, swallowing what it throws.
inline void ProgressEnded(const ProgressFn& fn) {
  if (!fn) return;
  try {
    fn(std::nullopt);
  } catch (...) {
    // Progress is advisory: the statement's outcome does not depend on it.
  }
}

}  // namespace limpera::vacuum
