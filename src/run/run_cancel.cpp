/*
 * Sets the cancel signal before asking the server to stop the statement, so a statement cut short
 * finds the run already marked as cancelled.
 */
#include "run/run_cancel.h"

#include <spdlog/spdlog.h>

#include "fmtutil/log_text.h"

namespace limpera::run {

session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle) {
  handle.Cancel();
  spdlog::info("Cancelamento solicitado pelo usuário (backend alvo pid={})", handle.GetPID());
  auto out = handle.CancelStatement();
  if (out.error) spdlog::info("Falha ao cancelar a conexão {}: {}", out.pid, fmtutil::LogSafe(*out.error));
  return out;
}

}  // namespace limpera::run
