#pragma once
// Stopping the run in progress: close its cancel signal, and ask PostgreSQL
// to cancel the statement its work connection runs now.
#include "server/app_state.h"
#include "server/run_handle.h"

namespace limpera::server {

// Cancels `handle`, logs "Cancelamento solicitado pelo usuário (backend alvo
// pid=<pid>)", and when the handle names a backend sends the cancel over a
// connection of its own (never over the run's two, which are busy) to the
// session's selected database. Failures of the backend cancel are silent.
// Blocks up to the connect time-out; takes the session lock only briefly.
void cancelRun(AppState& state, RunHandle& handle);

}  // namespace limpera::server
