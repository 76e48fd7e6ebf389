#include "vacuum/blocker_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"
#include "vacuum/safe_to_terminate.h"

namespace limpera::vacuum {

struct BlockerMonitor::Shared {
  std::shared_ptr<const db::DatabaseManager> db;
  std::shared_ptr<db::pg::Conn> conn;
  std::int32_t vacuumPID = 0;
  Choices choices;
  std::optional<TableWatch> table;
  std::shared_ptr<BlockerLedger> ledger;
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
  bool pollNow = false;  // the owner asked for a poll before the next tick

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

// One blocker of a poll: a session, or a prepared transaction (then the
// sample holds PID 0 and the owner as its user).
struct Blocker {
  db::ActivityInfo info;
  std::optional<db::PreparedXact> prepared;
  Decision decision;
};

// Who a ledger entry is about.
std::string whoKey(const Blocker& b) {
  return b.prepared ? "gid " + b.prepared->gid : "pid " + std::to_string(b.info.pid);
}

// A ledger key: who, which rule, and what held the monitor back.
std::string spareKey(const Blocker& b) {
  return whoKey(b) + " rule " + std::to_string(static_cast<int>(b.decision.rule)) +
         (b.decision.neverTerminateHeld ? " never" : "") + (b.decision.cannotSignal ? " unsignalable" : "");
}

}  // namespace

// The loop body; a friend of MonitorState, the only writer of its fields.
struct MonitorLoop {
  BlockerMonitor::Shared& sh;
  MonitorState& st;
  // The sessions this monitor terminated; a copy of what it wrote into the
  // state. (Who was cancelled is in the ledger: a later statement of the same
  // table carries on from there.)
  std::vector<std::int32_t> terminated;
  // The blockers of the last contention line, so that a wait that does not
  // change writes one line, not two every poll.
  std::vector<std::string> loggedBlockers;
  bool gaveUp = false;

  // Where the ledger files what this monitor spares: the table, or the
  // monitor alone.
  std::string scope() const { return sh.table ? sh.table->qualifiedName : std::string(); }

  void record(SessionAction action, const Blocker& b, const std::string& reason, bool accepted) {
    SessionRecord r{action, reason, accepted, b.info, b.prepared};
    {
      std::lock_guard lock(st.mu_);
      st.sessions_.push_back(r);
    }
    sh.session(r);
  }

  // Left alone: logged and recorded once per table and reason, not on every
  // poll nor again for the same table's next statement.
  void spare(const Blocker& b) {
    const std::string& reason = b.decision.reason;
    if (!b.prepared) {
      std::lock_guard lock(st.mu_);
      st.skippedPIDs_[b.info.pid] = reason;
    }
    if (!sh.ledger->FirstReport(scope(), spareKey(b))) return;
    if (b.prepared) {
      spdlog::info("Transação preparada {} preservada: {}", fmtutil::LogSafe(b.prepared->gid), reason);
    } else {
      spdlog::info("Conexão {} preservada: {}", b.info.pid, reason);
    }
    record(SessionAction::Spared, b, reason, true);
  }

  // The latest record this monitor made about the blocker, if any.
  std::optional<SessionRecord> latestRecord(const Blocker& b) const {
    std::lock_guard lock(st.mu_);
    for (auto it = st.sessions_.rbegin(); it != st.sessions_.rend(); ++it) {
      const bool same = b.prepared ? it->prepared && it->prepared->gid == b.prepared->gid
                                   : !it->prepared && it->session.pid == b.info.pid;
      if (same) return *it;
    }
    return std::nullopt;
  }

  void run() {
    auto period = sh.timings.pollInterval;
    auto next = Clock::now() + period;
    for (;;) {
      bool early = false;
      {
        std::unique_lock lock(sh.mu);
        sh.cv.wait_until(lock, next, [&] { return sh.stop || sh.pollNow; });
        if (sh.stop) return;
        early = sh.pollNow;
        sh.pollNow = false;
        sh.polling = true;
      }
      if (early) {
        next = Clock::now() + period;  // a poll asked for: the ticks start again from it
      } else {
        next += period;
        if (auto now = Clock::now(); next <= now) next = now + period;  // missed ticks are dropped
      }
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

  db::TableLockBlockers findBlockers() {
    if (sh.table)
      return sh.db->GetTableLockBlockers(*sh.conn, sh.vacuumPID, sh.table->qualifiedName, sh.table->mode,
                                         sh.timings.lockTimeout);
    return db::TableLockBlockers{sh.db->GetBlockingPIDs(*sh.conn, sh.vacuumPID), {}};
  }

  void logContention(const db::TableLockBlockers& found, double elapsed) {
    std::vector<std::string> names;
    for (auto pid : found.pids) names.push_back(std::to_string(pid));
    for (const auto& p : found.prepared) names.push_back("gid " + p.gid);
    std::sort(names.begin(), names.end());
    if (names == loggedBlockers) return;
    loggedBlockers = std::move(names);
    const std::size_t n = loggedBlockers.size();
    if (sh.choices.mayGiveUp) {
      spdlog::info("Contenção detectada: {} conexão(ões) ({:.1f}s/{:.0f}s)", n, elapsed, seconds(sh.timings.cancelTimeout));
    } else {
      spdlog::info("Contenção detectada: {} conexão(ões) ({:.1f}s)", n, elapsed);
    }
  }

  // Does what the decision says; false when the statement returned meanwhile.
  bool act(const Blocker& b) {
    const std::int32_t pid = b.info.pid;
    switch (b.decision.step) {
      case Step::Wait: return true;
      case Step::Spare: spare(b); return true;
      case Step::GiveUp:
        // Named once among the spared, unless this monitor did something to it.
        if (!latestRecord(b)) spare(b);
        return true;
      case Step::Cancel: {
        if (sh.stopRequested()) return false;
        const bool accepted = sh.db->CancelBackend(*sh.conn, pid);
        sh.ledger->NoteCancelled(scope(), pid);
        {
          std::lock_guard lock(st.mu_);
          st.cancelledPIDs_.push_back(pid);
        }
        spdlog::info("Solicitação de cancelamento para conexão {}: {}", pid, b.decision.reason);
        record(SessionAction::Cancelled, b, b.decision.reason, accepted);
        return true;
      }
      case Step::Terminate:
        if (sh.stopRequested()) return false;
        // A refused termination is tried again on the next poll.
        if (sh.db->TerminateBackend(*sh.conn, pid)) {
          terminated.push_back(pid);
          {
            std::lock_guard lock(st.mu_);
            st.terminatedPIDs_.push_back(pid);
          }
          spdlog::info("Conexão {} encerrada: {}", pid, b.decision.reason);
          record(SessionAction::Terminated, b, b.decision.reason, true);
        }
        return true;
    }
    return true;
  }

  // The table is given up: who held it, for the result; no more signals.
  void giveUp(const std::vector<Blocker>& blockers, double elapsed) {
    std::vector<SessionRecord> by;
    for (const auto& b : blockers) {
      if (!b.prepared && contains(terminated, b.info.pid)) continue;
      auto latest = latestRecord(b);
      by.push_back(latest ? *latest : SessionRecord{SessionAction::Spared, b.decision.reason, true, b.info, b.prepared});
    }
    {
      std::lock_guard lock(st.mu_);
      st.gaveUp_ = true;
      st.blockedBy_ = std::move(by);
    }
    gaveUp = true;
    sh.status(kGaveUpStatus);
    spdlog::info("Tabela bloqueada: tentativas do PID {} encerradas após {:.1f}s", sh.vacuumPID, elapsed);
  }

  // One poll; false ends the monitor. Once the table was given up only the
  // progress is read any more (an attempt already under way may still get
  // its lock and run).
  bool poll() {
    if (gaveUp) return !sh.stopRequested();
    const auto found = findBlockers();
    // The statement may have returned while the query ran: what was seen is
    // stale and must not lead to a signal.
    if (sh.stopRequested()) return false;
    if (found.Empty()) {
      {
        std::lock_guard lock(st.mu_);
        st.firstBlockedAt_.reset();
        ++st.polls_;
        st.lastPollClear_ = true;
      }
      loggedBlockers.clear();
      sh.status("Processando...");
      return true;
    }

    auto infos = sh.db->GetActivityForPIDs(*sh.conn, found.pids);
    if (sh.stopRequested()) return false;
    const auto now = Clock::now();
    Clock::duration waited{};
    {
      std::lock_guard lock(st.mu_);
      if (!st.firstBlockedAt_) st.firstBlockedAt_ = now;
      for (const auto& info : infos) st.blockersSeen_[info.pid] = info;
      waited = now - *st.firstBlockedAt_;
      ++st.polls_;
      st.lastPollClear_ = false;
    }
    const double elapsed = std::chrono::duration<double>(waited).count();
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    sh.status(fmt::format("[yellow]Aguardando liberação de bloqueios... ({:.1f}s)[/yellow]", elapsed));
    logContention(found, elapsed);

    std::vector<Blocker> blockers;
    for (auto& info : infos) {
      if (contains(terminated, info.pid)) continue;  // a terminated PID is never looked at again
      auto verdict = IsSafeToTerminate(info, sh.timings.idleInTransactionLimitS);
      auto decision = NextAction(verdict, waitedMs, sh.ledger->WasCancelled(scope(), info.pid), sh.choices, sh.timings);
      blockers.push_back(Blocker{std::move(info), std::nullopt, std::move(decision)});
    }
    for (const auto& p : found.prepared) {
      db::ActivityInfo info;
      info.usename = p.owner;
      blockers.push_back(Blocker{std::move(info), p, NextAction(IsSafeToTerminate(p), waitedMs, false, sh.choices, sh.timings)});
    }
    bool outlasted = false;
    for (const auto& b : blockers) {
      if (!act(b)) return false;
      outlasted |= b.decision.step == Step::GiveUp;
    }
    if (outlasted) giveUp(blockers, elapsed);
    return true;
  }
};

namespace {

// Thread entry: nothing leaves it, and the done signal is closed on every way out.
void monitorMain(std::shared_ptr<BlockerMonitor::Shared> sh) {
  try {
    MonitorLoop loop{*sh, *sh->state, {}, {}, false};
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
  sh->choices = Choices{.canTerminate = options.canTerminate,
                        .neverTerminate = options.neverTerminate,
                        .terminateIdleWriters = options.terminateIdleWriters,
                        .mayGiveUp = options.timeLimit == TimeLimit::GiveUp};
  sh->table = std::move(options.table);
  sh->ledger = options.ledger ? std::move(options.ledger) : std::make_shared<BlockerLedger>();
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

void BlockerMonitor::PollNow() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stop) return;
    shared_->pollNow = true;
  }
  shared_->cv.notify_all();
}

bool BlockerMonitor::Ended() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->done || (shared_->stop && !shared_->polling);
}

}  // namespace limpera::vacuum
