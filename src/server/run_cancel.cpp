/*
 * Signals the run before it looks for a backend, so the run stops at its next check even when no
 * statement can be cancelled.
 */
#include "server/run_cancel.h"

#include <spdlog/spdlog.h>

#include "db/database_manager.h"

namespace limpera::server {

void cancelRun(AppState& state, RunHandle& handle) {
  handle.Cancel();
  const std::int32_t pid = handle.GetPID();
  spdlog::info("Cancelamento solicitado pelo usuário (backend alvo pid={})", pid);
  if (pid == 0) return;
  std::shared_ptr<const db::DatabaseManager> manager;
  std::string dbname;
  {
    // Copied under the lock, so that connecting, which may block, happens without it.
    std::lock_guard lock(state.mu);
    manager = state.db;
    dbname = state.dbname;
  }
  if (!manager) return;
  auto conn = manager->Connect(dbname);
  if (!conn) return;
  manager->CancelBackend(*conn, pid);
}

}  // namespace limpera::server
