#include "run/run_cancel.h"

#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"

namespace limpera::run {

session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle) {
  if (handle.Cancel()) {
    spdlog::info("Cancelamento solicitado pelo usuário (backend alvo pid={})", handle.GetPID());
  } else {
    spdlog::info("Cancelamento solicitado novamente pelo usuário: a limpeza dos índices também é interrompida "
                 "(backend alvo pid={})",
                 handle.GetPID());
  }
  auto out = handle.CancelStatement();
  if (out.error) spdlog::info("Falha ao cancelar a conexão {}: {}", out.pid, fmtutil::LogSafe(*out.error));
  return out;
}

bool RunCancelledAgain(session::AppState& state) {
  const auto handle = state.Run();
  return handle && handle->IsCancelledAgain();
}

}  // namespace limpera::run
