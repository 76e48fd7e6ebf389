#pragma once
// Stopping the run in progress: close its cancel signal, and ask PostgreSQL
// to cancel the statement its work connection runs now.
#include "session/run_handle.h"

namespace limpera::run {

// Cancels `handle`, logs "Cancelamento solicitado pelo usuário (backend alvo
// pid=<pid>)", and when a statement is in flight sends the cancel request
// through the run's own work connection (its cancel handle): the request
// reaches the run's backend on the run's server, never a session that
// happens to have the same PID on whatever server the session uses now.
// Says what became of the statement. Any thread; blocks for one round trip
// to the server when a statement is in flight.
session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle);

}  // namespace limpera::run
