#include "vacuum/blocker_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vacuum/safe_to_terminate.h"

namespace limpera::vacuum {

struct BlockerMonitor::Shared {
  std::shared_ptr<const db::DatabaseManager> db;
  std::shared_ptr<db::pg::Conn> conn;
  std::int32_t vacuumPID = 0;
  bool canTerminate = false;
  bool neverTerminate = false;
  SelfCancel selfCancel = SelfCancel::Never;
  std::shared_ptr<MonitorState> state;
  StatusFn onStatus;
  SessionFn onSession;
  ProgressFn onProgress;
  MonitorTimings timings;

  // Stop and done signals, each closed once. `polling` is set, under mu,
  // only after the thread has seen no stop: while it is false the thread
  // touches nothing but these fields, so a Stop then need not wait for it.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;
  bool polling = false;

  // Held while the status callback runs; once closed no call starts.
  std::mutex statusMu;
  bool statusClosed = false;

  bool stopRequested() {
    std::lock_guard lock(mu);
    return stop;
  }
  void closeStop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
  // Status texts, progress readings and session records are advisory to the
  // caller (the state keeps the records whatever the callback does): a
  // failing callback must not end the watch, and none runs after Stop.
  template <class Fn, class Arg>
  void deliver(const Fn& fn, const Arg& arg) {
    std::lock_guard lock(statusMu);
    if (statusClosed || !fn) return;
    try {
      fn(arg);
    } catch (...) {
    }
  }
  void status(const std::string& text) { deliver(onStatus, text); }
  void progress(const db::ProgressRow& row) { deliver(onProgress, row); }
  void session(const SessionRecord& record) { deliver(onSession, record); }
};

namespace {

using Clock = MonitorState::Clock;

bool contains(const std::vector<std::int32_t>& v, std::int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The loop body; a friend of MonitorState, the only writer of its fields.
struct MonitorLoop {
  BlockerMonitor::Shared& sh;
  MonitorState& st;
  // The monitor's own lists; copies of what it wrote into the state.
  std::vector<std::int32_t> cancelled;
  std::vector<std::int32_t> terminated;
  // What the log was last told, so that a wait that does not change writes
  // one line, not two every poll: the blockers of the last contention line,
  // and the reason each spared session was last logged and recorded with.
  std::vector<std::int32_t> loggedBlockers;
  std::map<std::int32_t, std::string> spared;

  void record(SessionAction action, const db::ActivityInfo& info, const std::string& reason, bool accepted) {
    SessionRecord r{action, reason, accepted, info};
    {
      std::lock_guard lock(st.mu_);
      st.sessions_.push_back(r);
    }
    sh.session(r);
  }

  // Left alone: logged and recorded once per reason, not on every poll.
  void spare(const db::ActivityInfo& info, const std::string& reason) {
    {
      std::lock_guard lock(st.mu_);
      st.skippedPIDs_[info.pid] = reason;
    }
    if (auto it = spared.find(info.pid); it == spared.end() || it->second != reason) {
      spared[info.pid] = reason;
      spdlog::info("Conexão {} preservada: {}", info.pid, reason);
      record(SessionAction::Spared, info, reason, true);
    }
  }

  void run() {
    auto period = sh.timings.pollInterval;
    auto next = Clock::now() + period;
    for (;;) {
      {
        std::unique_lock lock(sh.mu);
        if (sh.cv.wait_until(lock, next, [&] { return sh.stop; })) return;
        sh.polling = true;
      }
      next += period;
      if (auto now = Clock::now(); next <= now) next = now + period;  // missed ticks are dropped
      if (!poll()) return;
      readProgress();
      {
        std::lock_guard lock(sh.mu);
        sh.polling = false;
      }
    }
  }

  // The statement's progress, when someone listens and it reports any. A
  // row read after the statement returned is dropped like a stale blocker.
  void readProgress() {
    if (!sh.onProgress) return;
    auto row = sh.db->GetStatementProgress(*sh.conn, sh.vacuumPID);
    if (!row || sh.stopRequested()) return;
    sh.progress(*row);
  }

  // One poll; false ends the monitor.
  bool poll() {
    auto blockers = sh.db->GetBlockingPIDs(*sh.conn, sh.vacuumPID);
    // The statement may have returned while the query ran: what was seen is
    // stale and must not lead to a signal.
    if (sh.stopRequested()) return false;
    if (blockers.empty()) {
      {
        std::lock_guard lock(st.mu_);
        st.firstBlockedAt_.reset();
      }
      loggedBlockers.clear();
      sh.status("Processando...");
      return true;
    }

    auto infos = sh.db->GetActivityForPIDs(*sh.conn, blockers);
    if (sh.stopRequested()) return false;
    auto now = Clock::now();
    double elapsed = 0;
    {
      std::lock_guard lock(st.mu_);
      if (!st.firstBlockedAt_) st.firstBlockedAt_ = now;
      for (const auto& info : infos) st.blockersSeen_[info.pid] = info;
      elapsed = std::chrono::duration<double>(now - *st.firstBlockedAt_).count();
    }
    sh.status(fmt::format("[yellow]Aguardando liberação de bloqueios... ({:.1f}s)[/yellow]", elapsed));
    auto sortedBlockers = blockers;
    std::sort(sortedBlockers.begin(), sortedBlockers.end());
    if (sortedBlockers != loggedBlockers) {
      loggedBlockers = std::move(sortedBlockers);
      if (sh.selfCancel == SelfCancel::AfterTimeout) {
        spdlog::info("Contenção detectada: {} conexão(ões) ({:.1f}s/{:.0f}s)", blockers.size(), elapsed,
                     seconds(sh.timings.cancelTimeout));
      } else {
        spdlog::info("Contenção detectada: {} conexão(ões) ({:.1f}s)", blockers.size(), elapsed);
      }
    }

    if (sh.canTerminate) {
      for (const auto& info : infos) {
        if (contains(terminated, info.pid)) continue;
        auto verdict = IsSafeToTerminate(info, sh.timings.idleInTransactionLimitS);
        if (!verdict.safe) {
          spare(info, verdict.reason);
        } else if (!contains(cancelled, info.pid)) {
          if (sh.stopRequested()) return false;
          const bool accepted = sh.db->CancelBackend(*sh.conn, info.pid);
          cancelled.push_back(info.pid);
          {
            std::lock_guard lock(st.mu_);
            st.cancelledPIDs_.push_back(info.pid);
          }
          spdlog::info("Solicitação de cancelamento para conexão {}: {}", info.pid, verdict.reason);
          record(SessionAction::Cancelled, info, verdict.reason, accepted);
        } else if (elapsed >= seconds(sh.timings.escalateAfter) && sh.neverTerminate) {
          spare(info, kNeverTerminateReason);
        } else if (elapsed >= seconds(sh.timings.escalateAfter)) {
          if (sh.stopRequested()) return false;
          if (sh.db->TerminateBackend(*sh.conn, info.pid)) {
            terminated.push_back(info.pid);
            {
              std::lock_guard lock(st.mu_);
              st.terminatedPIDs_.push_back(info.pid);
            }
            spdlog::info("Conexão {} encerrada: {}", info.pid, verdict.reason);
            record(SessionAction::Terminated, info, verdict.reason, true);
          }
        }
      }
    }

    if (sh.selfCancel == SelfCancel::AfterTimeout && elapsed >= seconds(sh.timings.cancelTimeout)) {
      bool someAlive = std::any_of(blockers.begin(), blockers.end(), [&](std::int32_t p) { return !contains(terminated, p); });
      if (someAlive) {
        if (sh.stopRequested()) return false;
        sh.status("[bold red]Tempo limite excedido — cancelando operação...[/bold red]");
        sh.db->CancelBackend(*sh.conn, sh.vacuumPID);
        {
          std::lock_guard lock(st.mu_);
          st.didCancel_ = true;
        }
        spdlog::info("operação cancelada para PID {} após {:.1f}s", sh.vacuumPID, elapsed);
        sh.closeStop();
        return false;
      }
    }
    return true;
  }
};

namespace {

// Thread entry: nothing leaves it, and the done signal is closed on every way out.
void monitorMain(std::shared_ptr<BlockerMonitor::Shared> sh) {
  try {
    MonitorLoop loop{*sh, *sh->state, {}, {}, {}, {}};
    loop.run();
  } catch (const std::exception& e) {
    try {
      spdlog::info("Monitor de bloqueios interrompido: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  {
    std::lock_guard lock(sh->mu);
    sh->done = true;
  }
  sh->cv.notify_all();
}

}  // namespace

std::unique_ptr<BlockerMonitor> NewBlockerMonitor(MonitorOptions options) {
  if (!options.db || !options.monitorConn || !options.state) return nullptr;
  auto sh = std::make_shared<BlockerMonitor::Shared>();
  sh->db = std::move(options.db);
  sh->conn = std::move(options.monitorConn);
  sh->vacuumPID = options.vacuumPID;
  sh->canTerminate = options.canTerminate;
  sh->neverTerminate = options.neverTerminate;
  sh->selfCancel = options.selfCancel;
  sh->state = std::move(options.state);
  sh->onStatus = std::move(options.onStatus);
  sh->onSession = std::move(options.onSession);
  sh->onProgress = std::move(options.onProgress);
  sh->timings = options.timings;

  std::unique_ptr<BlockerMonitor> m(new BlockerMonitor());
  m->shared_ = sh;
  try {
    m->thread_ = std::thread(monitorMain, std::move(sh));
  } catch (const std::system_error& e) {
    spdlog::info("Monitor de bloqueios não iniciado: {}", e.what());
    return nullptr;
  }
  return m;
}

BlockerMonitor::~BlockerMonitor() { Stop(); }

void BlockerMonitor::Stop() {
  if (!shared_) return;
  bool parked = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
    parked = !shared_->polling && !shared_->done;
  }
  shared_->cv.notify_all();
  bool ended = parked;
  if (!parked) {
    // Inside a poll: its query and callbacks finish first.
    std::unique_lock lock(shared_->mu);
    ended = shared_->cv.wait_for(lock, shared_->timings.stopWait, [&] { return shared_->done; });
  }
  {
    std::lock_guard lock(shared_->statusMu);
    shared_->statusClosed = true;
  }
  if (thread_.joinable()) {
    if (ended && !parked) {
      thread_.join();
    } else {
      // Parked between polls: once it runs it sees the stop and leaves
      // without touching the connection, so nobody waits for it to be
      // scheduled. Or still inside a query on the monitor connection:
      // everything it uses is shared-owned, and it ends after that query
      // without signalling.
      thread_.detach();
    }
  }
}

bool BlockerMonitor::Ended() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->done || (shared_->stop && !shared_->polling);
}

}  // namespace limpera::vacuum
