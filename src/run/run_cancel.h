#pragma once
// Stopping the run in progress: close its cancel signal, and ask PostgreSQL
// to cancel the statement its work connection runs now.
#include <chrono>

#include "db/pg_conn.h"
#include "session/app_state.h"
#include "session/run_handle.h"

namespace limpera::run {

// Cancels `handle`, logs "Cancelamento solicitado pelo usuário (backend alvo
// pid=<pid>)", and when a statement is in flight sends the cancel request
// through the run's own work connection (its cancel handle): the request
// reaches the run's backend on the run's server, never a session that
// happens to have the same PID on whatever server the session uses now.
// The request runs on a thread of its own and is waited for at most
// `deadline`; says what became of it by then. Any thread.
// A second call (or a later one) logs "Cancelamento solicitado novamente
// pelo usuário: a limpeza dos índices também é interrompida (backend alvo
// pid=<pid>)" instead: what the first one let finish stops as well
// (RunCancelledAgain).
session::RunHandle::StatementCancel CancelRun(session::RunHandle& handle,
                                              std::chrono::milliseconds deadline = db::pg::kCancelDeadline);

// The word for what became of a statement's cancel request: "none" (no
// statement in flight), "delivered", "pending" or "failed".
const char* StatementCancelWord(const session::RunHandle::StatementCancel& c);

// True when the session has a run handle cancelled twice: the clean-up
// after an interrupted rebuild then stops too. Never waits (beyond the
// session lock).
bool RunCancelledAgain(session::AppState& state);

}  // namespace limpera::run
