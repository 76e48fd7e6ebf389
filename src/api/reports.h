#pragma once
// The stored reports: GET /api/reports, GET /api/reports/{id},
// POST /api/reports/delete, and POST /api/analysis/save, which stores the
// current diagnosis as a report. All over the user's reports folder.
#include <nlohmann/json.hpp>

#include "session/app_state.h"
#include "api/routes.h"

namespace limpera::api {

// {"ok": true, "reports": summaries newest first (null when the folder
// cannot be listed)}.
nlohmann::json ApiReports(session::AppState& state, const RouteContext& ctx);
// The id is ctx.rest (already percent-decoded); only its last path element
// is looked up, inside the folder. {"ok": true, "report": document} or
// "Relatório não encontrado.".
nlohmann::json ApiReport(session::AppState& state, const RouteContext& ctx);
// Body {"id": text}, trimmed. "ID ausente." when empty; {"ok": true,
// "error": null} when the report is gone (also when it never existed);
// "Falha ao excluir relatório." otherwise.
nlohmann::json ApiReportDelete(session::AppState& state, const RouteContext& ctx);
// Copies the diagnosis under the session lock and stores it as an analysis
// report: {"ok": true, "report_id": id}, or "Nenhuma análise recente para
// salvar." without a selected database or tables.
nlohmann::json ApiAnalysisSave(session::AppState& state, const RouteContext& ctx);

}  // namespace limpera::api
