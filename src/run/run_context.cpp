#include "run/run_context.h"

#include <spdlog/spdlog.h>

#include "session/run_info.h"
#include "run/strip_rich.h"

namespace limpera::run {

bool RunCancelled(session::AppState& state) {
  const auto handle = state.Run();
  return handle && handle->IsCancelled();
}

RunContext::RunContext(std::shared_ptr<session::AppState> state)
    : state_(std::move(state)), progress_(std::make_shared<ProgressFeed>(state_)) {}

void RunContext::EmitEvent(std::string_view type, const nlohmann::json& payload) const {
  session::RunEventPtr event;
  try {
    // Building the event can throw on a payload it cannot turn into an envelope; the event is then
    // dropped and the run goes on.
    event = session::MakeRunEvent(type, payload);
  } catch (const std::exception& e) {
    spdlog::info("Evento {} descartado: {}", type, e.what());
    return;
  }
  state_->AppendRunEvent(event);
  state_->Broadcast(event->envelope);
}

void RunContext::FailRun(const db::pg::Error& err) const { FailRun(std::string_view(err.message)); }

void RunContext::FailRun(std::string_view message) const {
  if (failure_) return;
  spdlog::info("Falha na execução da manutenção: {}", message);
  FailRunSaying("Falha na execução: " + std::string(message));
}

void RunContext::FailRunSaying(std::string message) const {
  if (failure_) return;
  failure_ = std::move(message);
  EmitEvent("run_error", {{"message", *failure_}});
}

void RunContext::ClearRun() const { state_->SetRun(nullptr); }

void RunContext::ReportStatus(const std::string& text) const {
  EmitEvent("table_status", {{"message", StripRich(text)}});
}

void RunContext::NoteBackend(db::SessionRole role, std::int32_t pid, const void* server) const {
  if (const auto handle = state_->Run()) handle->SetBackend(role == db::SessionRole::Monitor, pid, server);
}

void RunContext::SetTarget(std::shared_ptr<db::pg::Conn> work) const {
  if (const auto handle = state_->Run()) handle->SetTarget(std::move(work));
}

void RunContext::ClearTarget() const {
  if (const auto handle = state_->Run()) handle->ClearTarget();
}

}  // namespace limpera::run
