#pragma once
// Starting and cancelling the maintenance run: POST /api/run, POST /api/cancel.
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "session/app_state.h"
#include "api/routes.h"

namespace limpera::api {

// Reads the options (strict numbers, lenient flags and target), and under
// one hold of the session lock refuses — "Conecte-se e selecione um banco.",
// "Manutenção já em execução.", "Parâmetros inválidos.", in that order — or
// installs a fresh run handle; then starts the run on its own thread and
// answers {"ok": true} at once (status 200, as every refusal). Before all
// that, a "never_terminate" that is present and not a boolean is a 400
// with {"error": …}: that flag is never guessed.
http::Response ApiRun(session::AppState& state, const RouteContext& ctx);

// "Nada em execução." without a run; otherwise closes its cancel signal and
// sends the statement in flight a cancel request (CancelRun), waiting for
// the server at most the cancel's deadline (5 s) and never for the run to
// stop, and answers {"ok": true, "statement_cancelled": <the request
// reached the run's statement in flight>, "statement_cancel": "none" (no
// statement in flight: the run stops before its next step), "delivered", or
// "pending" (the server has not answered yet; the request goes on)}, or
// {"ok": false, "error": "Cancelamento registrado, mas a operação em
// andamento não pôde ser interrompida: <why>", "statement_cancel":
// "failed"} when the request could not be delivered. In every case the
// signal is closed and the run stops at its next step.
nlohmann::json ApiCancel(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
