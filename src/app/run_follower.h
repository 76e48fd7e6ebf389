#pragma once
// What `limpera run` writes to standard error while the run goes: on a
// terminal one progress line, rewritten in place, between the lines of the
// events worth keeping; elsewhere (a log file, cron's mail) only those lines.
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/run_info.h"
#include "session/statement_progress.h"

namespace limpera::app {

// The line an event leaves behind, or nothing for one that only moves the
// progress (table_status, cycle_queued, run_summary, …).
std::optional<std::string> EventLine(const nlohmann::json& envelope);

// Where the run stands, from its events.
struct RunPosition {
  std::string cycle;   // "Ciclo 1/10"; empty before the first
  std::string table;   // the table in work; empty between tables
  int index = 0;       // its place in the cycle, from 1
  int count = 0;       // tables in the cycle
  std::string status;  // the last table_status text
};

// The progress line, at most `columns` characters wide (UTF-8 characters,
// not bytes): "[Ciclo 1/10] tabela 2/5 "public"."t" VACUUM FULL — fase 1/3
// índices [####------] 33.3% ~12 s".
std::string ProgressLine(const RunPosition& at, const std::optional<session::StatementProgress>& progress,
                         int columns);

class RunFollower {
 public:
  // `terminal`: standard error is a terminal (progress line) or not (lines only).
  RunFollower(std::FILE* out, bool terminal, int columns);

  // Writes what the events after the last call say, and on a terminal the
  // progress line as it stands now.
  void Update(const session::RunInfo::Snapshot& run, const std::optional<session::StatementProgress>& progress);
  // Clears the progress line (terminal), so what follows starts on a clean line.
  void Finish();

 private:
  void writeLine(const std::string& line);

  std::FILE* out_;
  bool terminal_;
  int columns_;
  std::size_t seen_ = 0;
  RunPosition at_;
  bool lineShown_ = false;
};

}  // namespace limpera::app
