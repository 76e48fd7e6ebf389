#include "run/run_owner.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "run/maintenance_run.h"
#include "run/run_cancel.h"

namespace limpera::run {
namespace {

// A run whose handle is gone is at its last steps (its connections are
// closed already); a new start waits this long for its thread to end.
constexpr std::chrono::seconds kPreviousRunWait{5};

}  // namespace

RunOwner::RunOwner(std::chrono::milliseconds stopGrace, std::chrono::milliseconds stopLimit)
    : stopGrace_(stopGrace), stopLimit_(std::max(stopLimit, stopGrace)) {}

RunOwner::~RunOwner() {
  try {
    Stop();
  } catch (...) {
  }
}

bool RunOwner::joinWithin(Run& r, std::chrono::steady_clock::duration wait) {
  if (!r.done->WaitFor(wait)) return false;
  // The thread has closed its done signal as its last step: it only returns now.
  r.thread.join();
  return true;
}

std::expected<void, std::string> RunOwner::Start(std::shared_ptr<session::AppState> state,
                                                 std::shared_ptr<session::RunHandle> handle,
                                                 MaintenanceOptions options, RunTimings timings) {
  if (!state || !handle) return std::unexpected(std::string("nenhuma sessão para a execução"));
  std::shared_ptr<sync::OnceSignal> previousDone;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(std::string("o programa está sendo encerrado"));
    if (run_) previousDone = run_->done;
  }
  // Waited for without the lock: a Stop meanwhile must not wait on us.
  if (previousDone) previousDone->WaitFor(kPreviousRunWait);

  std::lock_guard lock(mu_);
  if (stopping_) return std::unexpected(std::string("o programa está sendo encerrado"));
  if (run_) {
    if (!run_->done->Closed()) return std::unexpected(std::string("a execução anterior ainda está terminando"));
    run_->thread.join();
    run_.reset();
  }
  Run r{.thread = {}, .handle = handle, .options = options,
        .cut = std::make_shared<sync::OnceSignal>(), .done = std::make_shared<sync::OnceSignal>()};
  try {
    // The thread's own copies: it may outlive a Stop that gave up on it.
    r.thread = std::jthread([state = std::move(state), options = std::move(options), timings, cut = r.cut,
                             done = r.done](std::stop_token stop) mutable {
      RunMaintenance(std::move(state), std::move(options), timings, RunControl{stop, cut});
      done->Close();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  run_ = std::move(r);
  return {};
}

void RunOwner::RequestStop() {
  std::shared_ptr<session::RunHandle> handle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!run_ || run_->done->Closed()) return;
    run_->thread.request_stop();
    handle = run_->handle;
  }
  // The cancel request goes on its own thread; nothing here waits for it.
  CancelRun(*handle, std::chrono::milliseconds(0));
}

bool RunOwner::Stop() {
  RequestStop();
  std::optional<Run> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(run_);
    run_.reset();
  }
  if (!r) return true;
  if (joinWithin(*r, stopGrace_)) return true;
  spdlog::info("A execução não terminou em {} ms após o cancelamento; suas conexões são abandonadas",
               stopGrace_.count());
  r->cut->Close();
  if (joinWithin(*r, stopLimit_ - stopGrace_)) return true;
  spdlog::info("A execução não terminou em {} ms; o programa segue sem esperar por ela", stopLimit_.count());
  r->thread.detach();
  return false;
}

bool RunOwner::Running() const {
  std::lock_guard lock(mu_);
  return run_ && !run_->done->Closed();
}

}  // namespace limpera::run
