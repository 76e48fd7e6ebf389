#pragma once
// The stored reports: GET /api/reports, GET /api/reports/{id},
// POST /api/reports/delete, and POST /api/analysis/save, which stores the
// current diagnosis as a report. All over the user's reports folder.
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/routes.h"

namespace limpera::server {

// {"ok": true, "reports": summaries newest first (null when the folder
// cannot be listed)}.
nlohmann::json apiReports(AppState& state, const RouteContext& ctx);
// The id is ctx.rest (already percent-decoded); only its last path element
// is looked up, inside the folder. {"ok": true, "report": document} or
// "Relatório não encontrado.".
nlohmann::json apiReport(AppState& state, const RouteContext& ctx);
// Body {"id": text}, trimmed. "ID ausente." when empty; {"ok": true,
// "error": null} when the report is gone (also when it never existed);
// "Falha ao excluir relatório." otherwise.
nlohmann::json apiReportDelete(AppState& state, const RouteContext& ctx);
// Copies the diagnosis under the session lock and stores it as an analysis
// report: {"ok": true, "report_id": id}, or "Nenhuma análise recente para
// salvar." without a selected database or tables.
nlohmann::json apiAnalysisSave(AppState& state, const RouteContext& ctx);

}  // namespace limpera::server
