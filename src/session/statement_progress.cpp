/*
 * Turns an optional progress reading into the JSON of the state reply, with null for figures not
 * known.
 */
#include "session/statement_progress.h"

namespace limpera::session {
namespace {

template <class T>
nlohmann::json orNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json StatementProgressJSON(const std::optional<StatementProgress>& progress) {
  if (!progress) return nullptr;
  const auto& p = *progress;
  // Each inner pair starts with a string, so the braces build a JSON object rather than an array.
  return {{"table", p.table},
          {"operation", p.operation},
          {"phase", p.phase},
          {"server_phase", p.serverPhase},
          {"unit", p.unit.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.unit)},
          {"done", orNull(p.done)},
          {"total", orNull(p.total)},
          {"percent", orNull(p.percent)},
          {"eta_s", orNull(p.etaS)}};
}

}  // namespace limpera::session
