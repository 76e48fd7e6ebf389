#pragma once
// The owner of the maintenance run's thread. Each run mode creates one for
// its whole length and hands it to the front door; a run is started on it,
// and the owner keeps the run's thread, handle and options until the run
// has ended. Its destructor ends the run in progress within a time limit,
// whatever the network does.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "run/maintenance_options.h"
#include "run/run_timings.h"
#include "session/app_state.h"
#include "session/run_handle.h"
#include "sync/once_signal.h"

namespace limpera::run {

// How long Stop waits for a run that was asked to end (its cancel signal
// closed, a cancel request sent to its statement) before it cuts every
// session of the run, and how long it waits in all.
inline constexpr std::chrono::milliseconds kRunStopGrace{5000};
inline constexpr std::chrono::milliseconds kRunStopLimit{10000};

class RunOwner {
 public:
  explicit RunOwner(std::chrono::milliseconds stopGrace = kRunStopGrace,
                    std::chrono::milliseconds stopLimit = kRunStopLimit);
  // Stop(). Never throws.
  ~RunOwner();
  RunOwner(const RunOwner&) = delete;
  RunOwner& operator=(const RunOwner&) = delete;

  // Starts RunMaintenance(state, options, timings) on the owner's thread,
  // which shares ownership of the session. `handle` must be the session's
  // run handle, installed already (AppState::ClaimRun). The thread of a
  // previous run is joined first: its handle is gone, so it is at its
  // last steps (waited for a few seconds at most). Error with a reason
  // when the owner is stopping, the previous run's thread is still going,
  // or no thread could be started; the handle is then left to the caller.
  // Any thread.
  std::expected<void, std::string> Start(std::shared_ptr<session::AppState> state,
                                         std::shared_ptr<session::RunHandle> handle, MaintenanceOptions options,
                                         RunTimings timings = RunTimings());

  // The process is ending: no run starts from now on, and the run in
  // progress is asked to end — its cancel signal closed, its statement's
  // cancel request sent (not waited for), and no connection re-opened.
  // Returns at once. Any thread.
  void RequestStop();

  // RequestStop, then waits for the run's thread: up to the grace for the
  // run to end by itself (a server that answers stops its statement at
  // once), then cuts every session of the run (their waits end at once, the
  // run writes its report from what it knows) and waits up to the limit in
  // all. Joins the thread when it ended; otherwise leaves it (it holds
  // shared ownership of all it uses). True when no run thread is left.
  // Any thread but the run's.
  bool Stop();

  // True while a run's thread has not ended.
  bool Running() const;

 private:
  struct Run {
    std::jthread thread;
    std::shared_ptr<session::RunHandle> handle;
    MaintenanceOptions options;
    std::shared_ptr<sync::OnceSignal> cut;
    std::shared_ptr<sync::OnceSignal> done;  // closed by the thread as its last step
  };
  // Joins `r`'s thread when it has ended within `wait`; false otherwise.
  static bool joinWithin(Run& r, std::chrono::steady_clock::duration wait);

  const std::chrono::milliseconds stopGrace_;
  const std::chrono::milliseconds stopLimit_;
  mutable std::mutex mu_;
  std::optional<Run> run_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
};

}  // namespace limpera::run
