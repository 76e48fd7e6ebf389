#include "run/run_cancel.h"

#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"

namespace limpera::run {

session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle, std::chrono::milliseconds deadline) {
  if (handle.Cancel()) {
    spdlog::info("Cancelamento solicitado pelo usuário (backend alvo pid={})", handle.GetPID());
  } else {
    spdlog::info("Cancelamento solicitado novamente pelo usuário: a limpeza dos índices também é interrompida "
                 "(backend alvo pid={})",
                 handle.GetPID());
  }
  auto out = handle.CancelStatement(deadline);
  if (out.error) spdlog::info("Falha ao cancelar a conexão {}: {}", out.pid, fmtutil::LogSafe(*out.error));
  else if (out.pid != 0 && out.delivery == db::pg::CancelDelivery::Pending && deadline.count() > 0)
    spdlog::info("Cancelamento da conexão {} sem resposta do servidor em {} ms; o pedido segue em segundo plano",
                 out.pid, deadline.count());
  return out;
}

bool RunCancelledAgain(session::AppState& state) {
  const auto handle = state.Run();
  return handle && handle->IsCancelledAgain();
}

const char* StatementCancelWord(const session::RunHandle::StatementCancel& c) {
  if (c.pid == 0) return "none";
  switch (c.delivery) {
    case db::pg::CancelDelivery::Delivered: return "delivered";
    case db::pg::CancelDelivery::Pending: return "pending";
    case db::pg::CancelDelivery::Failed: break;
  }
  return "failed";
}

}  // namespace limpera::run
