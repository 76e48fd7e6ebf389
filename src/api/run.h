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

// "Nada em execução." without a run; otherwise cancels it (CancelRun) and,
// without waiting for the run to stop, answers {"ok": true,
// "statement_cancelled": <a cancel request reached the run's statement in
// flight; false when none was in flight and the run stops before its next
// step>}, or {"ok": false, "error": "Cancelamento registrado, mas a operação
// em andamento não pôde ser interrompida: <why>"} when the request could not
// be delivered (the run still stops at its next step).
nlohmann::json ApiCancel(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
