/*
 * Links a running job to the session: it records and broadcasts the job's events, reads its cancel
 * flag and publishes the connection it works on. A failure sends run_error first and clears the
 * handle after. The handle is fetched anew for each use, so once it is cleared the run counts as
 * not cancelled and target changes do nothing.
 */
#include "server/run_context.h"

#include <spdlog/spdlog.h>

#include "server/run_info.h"
#include "server/strip_rich.h"

namespace limpera::server {

bool runCancelled(AppState& state) {
  const auto handle = state.Run();
  return handle && handle->IsCancelled();
}

RunContext::RunContext(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void RunContext::emitEvent(std::string_view type, const nlohmann::json& payload) const {
  RunEventPtr event;
  try {
    event = makeRunEvent(type, payload);
  } catch (const std::exception& e) {
    // An event that cannot be built is dropped with a log entry, so the run goes on.
    spdlog::info("Evento {} descartado: {}", type, e.what());
    return;
  }
  {
    // Recorded before it is broadcast, and the lock is released in between so that delivery does
    // not hold up the session.
    std::lock_guard lock(state_->mu);
    if (state_->runInfo) state_->runInfo->Append(event);
  }
  state_->Broadcast(event->envelope);
}

void RunContext::failRun(const db::pg::Error& err) const { failRun(std::string_view(err.message)); }

void RunContext::failRun(std::string_view message) const {
  spdlog::info("Falha na execução da manutenção: {}", message);
  emitEvent("run_error", {{"message", "Falha na execução: " + std::string(message)}});
  clearRun();
}

void RunContext::clearRun() const { state_->SetRun(nullptr); }

void RunContext::reportStatus(const std::string& text) const {
  emitEvent("table_status", {{"message", StripRich(text)}});
}

void RunContext::setTarget(std::shared_ptr<db::pg::Conn> work) const {
  if (const auto handle = state_->Run()) handle->SetTarget(std::move(work));
}

void RunContext::clearTarget() const {
  if (const auto handle = state_->Run()) handle->ClearTarget();
}

}  // namespace limpera::server
