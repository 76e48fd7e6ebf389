#pragma once
// What a maintenance run does to the session: publish its events, fail,
// clear its handle, and ask whether the user cancelled. Built once per run
// and used from the run's thread (ReportStatus also from monitor threads).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pg_conn.h"
#include "db/pg_error.h"
#include "run/progress_meter.h"
#include "session/app_state.h"

namespace limpera::run {

// True when the session has a run handle whose cancel signal is closed.
// Never waits (beyond the session lock).
bool RunCancelled(session::AppState& state);

class RunContext {
 public:
  // Shares ownership of the session: the run may outlive every request.
  explicit RunContext(std::shared_ptr<session::AppState> state);

  session::AppState& State() const { return *state_; }

  // Builds the envelope, appends it to the session's run document (when
  // there is one) under the session lock, then broadcasts it after
  // releasing the lock. Never throws.
  void EmitEvent(std::string_view type, const nlohmann::json& payload) const;

  // Logs "Falha na execução da manutenção: <erro>", emits run_error with
  // "Falha na execução: <erro>" and remembers that message as the run's
  // failure (the first one only: what follows a failure is its
  // consequence). The run then ends with its report; the handle is cleared
  // after that, not here.
  void FailRun(const db::pg::Error& err) const;
  void FailRun(std::string_view message) const;
  // The same with `message` as run_error's whole text and no log line of
  // its own (a connection that could not be opened: its attempt is logged).
  void FailRunSaying(std::string message) const;
  // The run_error message of the failure, when the run failed.
  const std::optional<std::string>& Failure() const { return failure_; }

  // Sets the session's run handle to none.
  void ClearRun() const;

  // The runner's status callback: table_status with StripRich(text).
  void ReportStatus(const std::string& text) const;

  bool Cancelled() const { return RunCancelled(*state_); }

  // Where the run's statements report their progress (see ProgressFeed);
  // the session's record is emptied with the run handle.
  const std::shared_ptr<ProgressFeed>& Progress() const { return progress_; }

  // Tells the session's run handle the backend of the run's connection of
  // `role` (just opened or re-opened), on the server of `server`. Any thread.
  void NoteBackend(db::SessionRole role, std::int32_t pid, const void* server) const;

  // Names the connection whose statement a cancel stops (the handle's
  // target), when the session has a handle; ClearTarget removes it.
  void SetTarget(std::shared_ptr<db::pg::Conn> work) const;
  void ClearTarget() const;

 private:
  std::shared_ptr<session::AppState> state_;
  std::shared_ptr<ProgressFeed> progress_;
  mutable std::optional<std::string> failure_;  // the run's thread only
};

}  // namespace limpera::run
