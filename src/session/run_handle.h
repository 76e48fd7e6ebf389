#pragma once
// The session's handle on the maintenance run in progress.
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
  // Closes the cancel signal; later calls do nothing. Any thread.
  void Cancel() { cancel_.Close(); }
  // Never waits.
  bool IsCancelled() const { return cancel_.Closed(); }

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
    std::int32_t pid = 0;              // the backend asked to stop; 0: no statement in flight
    std::optional<std::string> error;  // set when the request could not be delivered
  };
  // Asks the target's backend to cancel what it runs now. Any thread; the
  // connection is kept alive for the duration of the request. Blocks for a
  // round trip to the server (a new socket, as libpq's cancel does).
  StatementCancel CancelStatement() const {
    std::shared_ptr<db::pg::Conn> target;
    {
      std::lock_guard lock(mu_);
      target = target_;
    }
    StatementCancel out;
    if (!target) return out;
    out.pid = target->BackendPID();
    if (auto sent = target->CancelRequest(); !sent) out.error = sent.error().message;
    return out;
  }

 private:
  sync::OnceSignal cancel_;
  mutable std::mutex mu_;
  std::shared_ptr<db::pg::Conn> target_;  // guarded by mu_
  std::int32_t workPID_ = 0;              // guarded by mu_, as are the two below
  std::int32_t monitorPID_ = 0;
  const void* server_ = nullptr;
};

inline std::shared_ptr<RunHandle> NewRunHandle() { return std::make_shared<RunHandle>(); }

}  // namespace limpera::session
