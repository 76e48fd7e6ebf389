#pragma once
// A run's statement progress, from the server's progress rows to what the
// session shows: the phase in the page's words, the percent done, and the
// time left while the phase's rate is steady.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/statement_progress.h"
#include "session/app_state.h"
#include "session/statement_progress.h"
#include "vacuum/progress_fn.h"

namespace limpera::run {

// The phase in Portuguese; a phase this program does not know keeps the
// server's words (an index access method names its own build steps).
std::string PhaseText(std::string_view serverPhase);
// "blocos", "linhas", ...; empty for ProgressUnit::None.
std::string_view UnitText(db::ProgressUnit unit);

// Readings of one statement, in order. Not thread-safe: ProgressFeed
// guards it.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // The record for table at `now`. A new phase (or a new total) starts the
  // rate afresh. The time left is given once the phase has been measured
  // for kSteadyAfter over at least three readings, and the rates of its two
  // halves are within a factor of two of each other; it is the rate over
  // the whole phase that counts the time left.
  session::StatementProgress Read(std::string_view table, const db::ProgressRow& row, Clock::time_point now);
  // Forgets the readings: the next statement starts afresh.
  void Reset();

  static constexpr std::chrono::seconds kSteadyAfter{2};

 private:
  std::optional<std::int64_t> etaSeconds(std::int64_t done, std::int64_t total) const;

  std::string phaseKey_;
  std::optional<std::int64_t> total_;
  std::vector<std::pair<Clock::time_point, std::int64_t>> samples_;  // the phase's readings
};

// Carries the progress of a run's statements into the session: the run
// names the table before its statements, the statements' monitors report
// rows, and a statement's end empties the session's record. Shared between
// the run's thread and the monitors' threads.
class ProgressFeed {
 public:
  explicit ProgressFeed(std::shared_ptr<session::AppState> state);
  // The table whose statements follow (its qualified name). Run's thread.
  void SetTable(std::string qualifiedName);
  // A row stores a fresh record; no row (the statement ended) empties it.
  void Hear(const std::optional<db::ProgressRow>& row, ProgressMeter::Clock::time_point now = ProgressMeter::Clock::now());

 private:
  std::shared_ptr<session::AppState> state_;
  std::mutex mu_;  // guards table_ and meter_; never held while the session is written
  std::string table_;
  ProgressMeter meter_;
};

// The callback a runner or a monitored statement is given; it keeps the
// feed alive as long as a monitor holds it.
vacuum::ProgressFn ListenTo(std::shared_ptr<ProgressFeed> feed);

}  // namespace limpera::run
