#pragma once
// The session's handle on the maintenance run in progress.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/pg_conn.h"
#include "sync/once_signal.h"

namespace limpera::session {

// Present in the session from a successful start request until the run
// ends; shared between the run's task and the endpoints.
class RunHandle {
 public:
  // Closes the cancel signal. A later call closes the second one: the user
  // insists, and what a first cancel lets finish (the clean-up after an
  // interrupted rebuild) stops too; calls after that change nothing. True
  // for the call that closed the first signal. Any thread; two calls at
  // once close one signal each.
  bool Cancel() {
    if (cancel_.Close()) return true;
    again_.Close();
    return false;
  }
  // Never waits.
  bool IsCancelled() const { return cancel_.Closed(); }
  // The user cancelled twice (or more). Never waits.
  bool IsCancelledAgain() const { return again_.Closed(); }

  // The run's work connection while a table's vacuum step or a rebuild is
  // in progress (its measurements included); none otherwise. A cancel goes
  // to this connection's own backend through its cancel handle, so it
  // reaches the run's statement on the run's server whatever the session
  // has connected to since.
  void SetTarget(std::shared_ptr<db::pg::Conn> work) {
    std::lock_guard lock(mu_);
    target_ = std::move(work);
  }
  void ClearTarget() { SetTarget(nullptr); }
  // Backend PID of the target; 0 when there is none.
  std::int32_t GetPID() const {
    std::lock_guard lock(mu_);
    return target_ ? target_->BackendPID() : 0;
  }

  // The backends of the run's own work and monitor connections on the
  // server the run works on (`server`: its manager), kept as the run opens
  // or re-opens them, so that what the run does is not counted as the
  // database's activity. Any thread.
  void SetBackend(bool monitor, std::int32_t pid, const void* server) {
    std::lock_guard lock(mu_);
    (monitor ? monitorPID_ : workPID_) = pid;
    server_ = server;
  }
  // The PIDs known (none, one or two), when the run works on `server`;
  // none for a run on another server, whose PIDs mean other sessions here.
  std::vector<std::int32_t> BackendPIDs(const void* server) const {
    std::lock_guard lock(mu_);
    std::vector<std::int32_t> out;
    if (server == nullptr || server != server_) return out;
    for (auto pid : {workPID_, monitorPID_})
      if (pid > 0) out.push_back(pid);
    return out;
  }

  // What a request to stop the statement in flight did.
  struct StatementCancel {
    std::int32_t pid = 0;  // the backend asked to stop; 0: no statement in flight
    // What became of the request (meaningless when pid is 0).
    db::pg::CancelDelivery delivery = db::pg::CancelDelivery::Delivered;
    std::optional<std::string> error;  // set when the request could not be delivered
  };
  // Asks the target's backend to cancel what it runs now, and waits for
  // the answer at most `deadline` (the request goes on without the caller
  // after that: Pending). Any thread; the connection is kept alive for the
  // duration of the call.
  StatementCancel CancelStatement(std::chrono::milliseconds deadline = db::pg::kCancelDeadline) const {
    std::shared_ptr<db::pg::Conn> target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    StatementCancel out;
    if (!target) return out;
    out.pid = target->BackendPID();
    const auto sent = target->CancelRequest(deadline);
    out.delivery = sent.delivery;
    if (sent.delivery == db::pg::CancelDelivery::Failed) out.error = sent.error;
    return out;
  }

 private:
  sync::OnceSignal cancel_;
  sync::OnceSignal again_;  // the second cancel
  mutable std::mutex mu_;
  std::shared_ptr<db::pg::Conn> target_;  // guarded by mu_
  std::int32_t workPID_ = 0;              // guarded by mu_, as are the two below
  std::int32_t monitorPID_ = 0;
  const void* server_ = nullptr;
};

inline std::shared_ptr<RunHandle> NewRunHandle() { return std::make_shared<RunHandle>(); }

}  // namespace limpera::session
