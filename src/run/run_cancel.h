#pragma once
// Stopping the run in progress: close its cancel signal, and ask PostgreSQL
// to cancel the statement its work connection runs now.
#include "session/app_state.h"
#include "session/run_handle.h"

namespace limpera::run {

// Cancels `handle`, logs "Cancelamento solicitado pelo usuário (backend alvo
// pid=<pid>)", and when a statement is in flight sends the cancel request
// through the run's own work connection (its cancel handle): the request
// reaches the run's backend on the run's server, never a session that
// happens to have the same PID on whatever server the session uses now.
// Says what became of the statement. Any thread; blocks for one round trip
// to the server when a statement is in flight.
// A second call (or a later one) logs "Cancelamento solicitado novamente
// pelo usuário: a limpeza dos índices também é interrompida (backend alvo
// pid=<pid>)" instead: what the first one let finish stops as well
// (RunCancelledAgain).
session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle);

// True when the session has a run handle cancelled twice: the clean-up
// after an interrupted rebuild then stops too. Never waits (beyond the
// session lock).
bool RunCancelledAgain(session::AppState& state);

}  // namespace limpera::run
