#pragma once
// The latest progress of the statement a run is executing, as the state
// reply shows it. Small and replaced whole at each reading; it is not a run
// event and never enters the run document.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace limpera::session {

struct StatementProgress {
  std::string table;        // qualified name, as the table rows of the diagnosis name it
  std::string operation;    // the server's command: "VACUUM FULL", "VACUUM", "ANALYZE", "REINDEX CONCURRENTLY", ...
  std::string phase;        // the phase, in the page's words
  std::string serverPhase;  // the phase as the server names it
  std::string unit;         // what done and total count ("blocos", "linhas", ...); empty when nothing
  std::optional<std::int64_t> done;
  std::optional<std::int64_t> total;
  std::optional<double> percent;     // 0–100, one decimal; only with a known total
  std::optional<std::int64_t> etaS;  // seconds left at the phase's rate so far; only while it is steady
};

// {"table", "operation", "phase", "server_phase", "unit", "done", "total",
//  "percent", "eta_s"}, unknown figures as null; null for no progress.
nlohmann::json StatementProgressJSON(const std::optional<StatementProgress>& progress);

}  // namespace limpera::session
